#!/usr/bin/env python3
"""korvandel-batch --part K/N, run as a user runs it; with --platform windows
the Windows executable under wine.

One tree, split in three parts: which input falls in which part is written
out below, not worked out here (an input's part must not move between
versions or systems: a report written by one would no longer match the
other's). Checked:
- the three parts run at once into one DST: each part's exit status and
  summary, its report (each input of its part once, in the order of the
  inputs, with its state, status and detail; an input that clashes with one
  of another part is refused in its own part), every output; so every input
  is converted or refused exactly once;
- --resume --part K/N after the causes are dealt with runs only what that
  part did not convert;
- the refusals, with status 2, DST untouched: bad K/N, and a --resume whose
  split is not that of DST's reports.

  batch_parts.py --batch build/dev/korvandel-batch --scratch DIR
  batch_parts.py --batch build/windows/korvandel-batch.exe --platform windows --wine wine --scratch DIR
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
import process_group
from record_model import rec, TRUNCATED
from testlib import write_tree

TIMEOUT = 120
PARTS = 3
REPORT = "korvandel-batch.%d-of-3.tsv"

GOOD = rec(b"alpha") + rec(b"") + rec(b"\x00\xff\r\n")
BAD = rec(b"x") + b"\x00\x09abc"  # data cut short: -4 at offset 8, the end

# The inputs in the order of the walk (byte order of the names, folder by
# folder), each with its part, its input and the state its part gives it.
CONVERTED = ("converted", "0", "-")
TREE = [
    ("a.rec", 1, GOOD, CONVERTED),
    ("b.rec", 2, GOOD, CONVERTED),
    ("bad.rec", 2, BAD, ("failed", "-4", TRUNCATED + " \xe0 8")),
    ("c.REC", 3, GOOD, CONVERTED),
    ("clash/k.REC", 1, GOOD, ("not-run", "-", "same output as k.rec")),
    ("clash/k.rec", 3, GOOD, ("not-run", "-", "same output as k.REC")),
    ("h i.rec", 2, GOOD, CONVERTED),
    ("sub/d.rec", 2, GOOD, CONVERTED),
    ("sub/deep/f.rec", 2, GOOD, CONVERTED),
    ("sub/deep/g.rec", 1, GOOD, CONVERTED),
    ("sub/e.rec", 1, GOOD, CONVERTED),
    ("z/w.rec", 2, GOOD, CONVERTED),
    ("z/\u0436.rec", 1, GOOD, CONVERTED),
    ("\u00e9/\u00fc.rec", 2, GOOD, CONVERTED),
]
OTHER = {"notes.txt": b"no input", "sub/deep/README": b"none either"}
DATA = b"alpha\x00\xff\r\n"

ARGS = None


def windows():
    return ARGS.platform == "windows"


def batch(args, cwd):
    argv = ([ARGS.wine] if windows() else []) + [ARGS.batch] + args
    return subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)


def finish(proc):
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        process_group.kill_group(proc)
        raise
    return proc.returncode, out, err


def text(data):
    """The summary as this platform prints it."""
    data = data.encode("utf-8") if isinstance(data, str) else data
    return data.replace(b"\n", b"\r\n") if windows() else data


def detail(value):
    """A detail of korvandel's text as the report gives it."""
    return value.encode("utf-8") if windows() else value.encode("latin-1")


def read_files(root):
    found = {}
    for here, _, names in os.walk(os.fsencode(root)):
        for name in names:
            path = os.path.join(here, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, os.fsencode(root)).decode("utf-8")] = f.read()
    return found


def report_rows(data):
    """A report's lines, each cut to its first four fields."""
    return [tuple(line.split(b"\t")[:4]) for line in data.split(b"\n")[:-1]] if data is not None else None


def want_rows(part, tree):
    return [(rel.encode("utf-8"), state.encode(), status.encode(), detail(det))
            for rel, k, _, (state, status, det) in tree if k == part]


def want_summary(part, tree):
    mine = [(rel, s) for rel, k, _, s in tree if k == part]
    counts = {state: sum(1 for _, s in mine if s[0] == state) for state in ("converted", "failed", "not-run")}
    lines = ["converted: %d" % counts["converted"], "failed: %d" % counts["failed"],
             "not run: %d" % counts["not-run"], "interrupted: 0"]
    for state, label in (("failed", "failed"), ("not-run", "not run")):
        for rel, (s, status, det) in mine:
            if s == state:
                lines.append("%s: %s%s: %s" % (label, rel, " (%s)" % status if status != "-" else "", det))
    status = 1 if counts["failed"] or counts["not-run"] else 0
    lines.append("batch status: %d" % status)
    body = "\n".join(lines) + "\n"
    return status, text(body.encode("utf-8") if windows() else body.encode("latin-1"))


def check_dst(dst, tree, reports, problems, where):
    """Every output of the converted inputs, each part's report, nothing else."""
    files = read_files(dst)
    want = {}
    for rel, _, _, (state, status, _) in tree:
        stem = rel[:-len(".rec")]
        if state != "not-run":
            want[stem + ".dat"] = DATA if state == "converted" else b"x"
            want[stem + ".log"] = None
    for name, got in sorted(files.items()):
        if name.endswith(".lock"):  # a part's lock, if it leaves one
            continue
        if name not in want and name not in reports:
            problems.append("%s: unexpected file %s" % (where, name))
        elif name in want and want[name] is not None and got != want[name]:
            problems.append("%s: %s holds %r, expected %r" % (where, name, got, want[name]))
    for name in want:
        if name not in files:
            problems.append("%s: %s missing" % (where, name))
    for name, rows in reports.items():
        got = report_rows(files.get(name))
        if got != rows:
            problems.append("%s: %s gives %r, expected %r" % (where, name, got, rows))


def arg(path):
    return "Z:" + path.replace("/", "\\") if windows() else path


def test_three_parts(problems):
    case = os.path.join(ARGS.scratch, "three-parts")
    src, dst = os.path.join(case, "in"), os.path.join(case, "out")
    write_tree(src, dict({rel: data for rel, _, data, _ in TREE}, **OTHER))
    procs = [batch(["-j", "2", "--part", "%d/%d" % (k, PARTS), arg(src), arg(dst)], case)
             for k in range(1, PARTS + 1)]
    for k, proc in enumerate(procs, 1):
        status, out, err = finish(proc)
        want_status, want_out = want_summary(k, TREE)
        if (status, out, err) != (want_status, want_out, b""):
            problems.append("part %d/3: status %d, summary %r, errors %r; expected %d, %r" % (
                k, status, out, err, want_status, want_out))
    reports = {REPORT % k: want_rows(k, TREE) for k in range(1, PARTS + 1)}
    check_dst(dst, TREE, reports, problems, "three parts at once")
    listed = [row[0] for rows in reports.values() for row in rows]
    if sorted(listed) != sorted(rel.encode("utf-8") for rel, _, _, _ in TREE):
        problems.append("the parts' reports together do not list each input once: %r" % listed)

    # The faulty file mended, one of the clashing pair gone: each part's
    # --resume runs only what it did not convert.
    write_tree(src, {"bad.rec": GOOD})
    os.remove(os.path.join(src, "clash", "k.REC"))
    kept = [os.path.join(dst, rel[:-4] + ".dat") for rel, _, _, s in TREE if s == CONVERTED]
    for path in kept:
        os.utime(path, (1, 1))
    after = [(rel, k, data, CONVERTED) for rel, k, data, _ in TREE if rel != "clash/k.REC"]
    for k in range(1, PARTS + 1):
        status, out, err = finish(batch(["--resume", "--part", "%d/3" % k, arg(src), arg(dst)], case))
        want_status, want_out = want_summary(k, after)
        if (status, out, err) != (want_status, want_out, b""):
            problems.append("--resume --part %d/3: status %d, summary %r, errors %r; expected %d, %r" % (
                k, status, out, err, want_status, want_out))
    check_dst(dst, after, {REPORT % k: want_rows(k, after) for k in range(1, PARTS + 1)}, problems,
              "after --resume")
    again = [path for path in kept if os.stat(path).st_mtime != 1]
    if again:
        problems.append("--resume converted again: %s" % again)


def test_refusals(problems):
    """Status 2, the message, nothing made or changed in DST."""
    case = os.path.join(ARGS.scratch, "refusals")
    src, dst = os.path.join(case, "in"), os.path.join(case, "out")
    write_tree(src, {"a.rec": GOOD})
    bad = "korvandel-batch: --part needs K/N, two numbers with 1 <= K <= N <= 999999\n"
    usage = "usage: korvandel-batch [-j N] [--resume] [--follow] [--part K/N] [--] SRC DST\n"
    split_3 = {"korvandel-batch.1-of-3.tsv": b"a.rec\tconverted\t0\t-\n", "a.dat": b"", "a.log": b""}
    whole = {"korvandel-batch.tsv": b"a.rec\tconverted\t0\t-\n"}

    def other(found, asked):
        return ("korvandel-batch: %s holds %s, the report of %s: --resume needs the same split (%s)\n" % (
            arg(dst), found[0], found[1], asked))

    cases = [
        (["--part", "0/3"], None, bad + usage),
        (["--part", "4/3"], None, bad + usage),
        (["--part", "1/0"], None, bad + usage),
        (["--part", "text"], None, bad + usage),
        (["--part=2/x"], None, bad + usage),
        (["--part"], None, bad + usage),
        (["--resume", "--part", "1/4"], split_3,
         other(("korvandel-batch.1-of-3.tsv", "a batch in 3 parts"), "--part K/3")),
        (["--resume"], split_3, other(("korvandel-batch.1-of-3.tsv", "a batch in 3 parts"), "--part K/3")),
        (["--resume", "--part=2/3"], whole, other(("korvandel-batch.tsv", "a whole batch"), "no --part")),
    ]
    for n, (options, before, message) in enumerate(cases):
        if os.path.isdir(dst):
            shutil.rmtree(dst)
        if before:
            write_tree(dst, before)
        status, out, err = finish(batch(options + [arg(src), arg(dst)], case))
        if (status, out, err) != (2, b"", text(message)):
            problems.append("%s: status %d, output %r, errors %r; expected 2 and %r" % (
                " ".join(options), status, out, err, text(message)))
        if (read_files(dst) if os.path.isdir(dst) else None) != (before or None):
            problems.append("%s: DST changed: %r" % (" ".join(options), read_files(dst)))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--batch", required=True)
    parser.add_argument("--platform", choices=("posix", "windows"), default="posix")
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--scratch", required=True)
    ARGS = parser.parse_args()
    ARGS.batch = os.path.abspath(ARGS.batch)
    ARGS.scratch = os.path.abspath(ARGS.scratch)
    shutil.rmtree(ARGS.scratch, ignore_errors=True)
    os.makedirs(ARGS.scratch)
    problems = []
    test_three_parts(problems)
    test_refusals(problems)
    if problems:
        print("batch_parts: FAIL:\n  " + "\n  ".join(problems), file=sys.stderr)
        return 1
    print("batch_parts: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
