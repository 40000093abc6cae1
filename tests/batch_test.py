#!/usr/bin/env python3
"""korvandel-batch run as a user runs it, on a table of trees, natively or
(--platform windows) the Windows executable under wine.

Each case builds a tree of inputs in a scratch folder, runs the batch on it and
checks every file the batch leaves in DST byte for byte (each .dat from the
reference model, each .log from the console text korvandel prints), the
report, the summary on standard output, standard error and the exit status.
Besides the table: an interrupted batch and its --resume, a batch without
korvandel, -j 1 against -j 8, and the options.

  batch_test.py --batch build/dev/korvandel-batch --scratch DIR [NAME...]
  batch_test.py --batch build/windows/korvandel-batch.exe --platform windows \\
                --wine wine --scratch DIR [NAME...]

korvandel is the one beside the batch (as in every build folder). NAME runs
only the cases whose name contains it.
"""

import argparse
import os
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import record_model as m  # noqa: E402
import process_group  # noqa: E402

TIMEOUT = 60  # seconds for one batch run
FIFO = "fifo"  # tree entries that are no plain file
DIR = "dir"
REPORT = "korvandel-batch.tsv"

ARGS = None


def windows():
    return ARGS.platform == "windows"


# Records of every kind, and streams with each of korvandel's faults.
GOOD = m.rec(b"alpha") + m.rec(b"") + m.rec(b"\x00\xff\r\n")
GOOD2 = m.rec(b"B" * 4096) + m.rec(b"b")
SYNTAX = m.rec(b"ok") + b"\x00"  # ends inside a length field: -3
OVERSIZED = m.rec(b"x") + b"\x10\x01"  # a length of 4097: -4
TRUNCATED = m.rec(b"x") + b"\x00\x09abc"  # data cut short: -4


def enc(name):
    """A name as the bytes the file system holds (UTF-8 for str)."""
    return name if isinstance(name, bytes) else name.encode("utf-8")


# ---------------------------------------------------------------- expectations

def split(rel):
    return tuple(enc(rel).split(b"/"))


def is_input(name):
    name = enc(name)
    return len(name) >= 5 and name[-4:].lower() == b".rec"


def clash_key(stem):
    return stem.decode("utf-8", "surrogateescape").upper() if windows() else stem


def win_path(path):
    """A POSIX path as wine's drive Z: shows it."""
    return "Z:" + os.fsdecode(path).replace("/", "\\")


def shown(text_bytes):
    """A path or detail as the report and the summary show it (escaped)."""
    return (text_bytes.replace(b"\\", b"\\\\").replace(b"\t", b"\\t").replace(b"\n", b"\\n")
            .replace(b"\r", b"\\r"))


def console_bytes(text):
    """korvandel's console text as the log holds it."""
    data = text.encode("latin-1")
    return data.replace(b"\n", b"\r\n") if windows() else data


def detail_bytes(text):
    """A line of korvandel's text as the report gives it."""
    return text.encode("utf-8") if windows() else text.encode("latin-1")


def tool_path(base, rel):
    """The path korvandel is given: the folder as passed, then the relative
    path; on Windows in the \\\\?\\ form when that is too long."""
    if windows():
        if base.endswith(":"):
            base += "\\"
        sep = "" if base.endswith("\\") else "\\"
        path = base + sep + os.fsdecode(rel).replace("/", "\\")
        if len(path) >= 260:
            path = "\\\\?\\" + base.rstrip("\\") + "\\" + os.fsdecode(rel).replace("/", "\\")
        return path
    return os.fsencode(base) + b"/" + rel


def path_in_log(path):
    """A path as korvandel prints it: bytes on POSIX, the ANSI code page on Windows."""
    if windows():
        return path.encode("cp1252", "replace")
    return path


def expected(case, src_arg, dst_arg):
    """What the batch should make of the case's tree: a list of report entries
    (components, state, status, detail) and the files in DST."""
    tree = case["tree"]
    entries = []
    files = {}
    for rel, what in (case.get("dst_before") or {}).items():
        if what is not DIR:
            files[enc(rel)] = what
    folders = {}
    hidden = [split(rel) for rel in case.get("unreadable", [])]
    for rel, what in tree.items():
        parts = split(rel)
        if any(parts[:len(h)] == h for h in hidden):
            continue
        folders.setdefault(parts[:-1], []).append((parts[-1], what))
    for rel in case.get("unreadable", []):
        entries.append((split(rel) + (b"",), "not-run", "-", b"folder could not be read: Permission denied"))
    for folder, items in folders.items():
        stems = {}
        for name, what in items:
            if is_input(name) and what is not DIR and what is not FIFO:
                stems.setdefault(clash_key(name[:-4]), []).append(name)
        clashing = {}
        for names in stems.values():
            names.sort()
            if len(names) > 1:
                for k, name in enumerate(names):
                    clashing[name] = names[1] if k == 0 else names[0]
        for name, what in items:
            if what is DIR or not is_input(name):
                continue
            parts = folder + (name,)
            rel = b"/".join(parts)
            if what is FIFO:
                entries.append((parts, "not-run", "-", b"not a regular file"))
                continue
            if name in clashing:
                entries.append((parts, "not-run", "-", b"same output as " + clashing[name]))
                continue
            stem = rel[:-4]
            inp = tool_path(src_arg, rel)
            out = tool_path(dst_arg, stem + b".dat")
            blocked = enc(stem + b".dat") in {enc(k) for k, v in (case.get("dst_before") or {}).items() if v is DIR}
            if blocked:
                status, fault, data = -2, "", None
            else:
                outcome = m.convert(what)
                status, data = outcome.status, outcome.data
                fault = m.fault_line({"syntax": m.SYNTAX_ERROR, "oversized": m.OVERSIZED,
                                      "truncated": m.TRUNCATED}[outcome.fault], outcome.offset) if outcome.fault else ""
            log_inp, log_out = path_in_log(inp), path_in_log(out)
            text = (m.BANNER.encode("latin-1") + fault.encode("latin-1") + b"R\xe9sultat KORVANDEL  " + log_inp +
                    b" " + log_out + (" = %d\n" % status).encode())
            if windows():
                text = text.replace(b"\n", b"\r\n")
            files[stem + b".log"] = text
            if data is not None:
                files[stem + b".dat"] = data
            if status == 0:
                entries.append((parts, "converted", "0", b"-"))
            elif fault:
                entries.append((parts, "failed", str(status), detail_bytes(fault.rstrip(" \n"))))
            else:
                result_line = text.split(b"\n")[-2].rstrip(b"\r")
                if windows():
                    result_line = result_line.decode("latin-1").encode("utf-8")
                entries.append((parts, "failed", str(status), result_line))
    entries.sort(key=lambda e: e[0])
    return entries, files


def report_bytes(entries):
    return b"".join(shown(b"/".join(p) if p[-1] else b"/".join(p[:-1]) + b"/") + b"\t" + s.encode() + b"\t" +
                    st.encode() + b"\t" + shown(d) + b"\n" for p, s, st, d in entries)


def summary_bytes(entries, status):
    count = {s: 0 for s in ("converted", "failed", "not-run", "interrupted")}
    for _, s, _, _ in entries:
        count[s] += 1
    text = b"converted: %d\nfailed: %d\nnot run: %d\ninterrupted: %d\n" % (
        count["converted"], count["failed"], count["not-run"], count["interrupted"])
    for state, label in (("failed", b"failed"), ("not-run", b"not run"), ("interrupted", b"interrupted")):
        for p, s, st, d in entries:
            if s != state:
                continue
            path = b"/".join(p) if p[-1] else b"/".join(p[:-1]) + b"/"
            text += label + b": " + shown(path) + (b" (" + st.encode() + b")" if st != "-" else b"") + b": " + \
                shown(d) + b"\n"
    text += b"batch status: %d\n" % status
    return text.replace(b"\n", b"\r\n") if windows() else text


# ---------------------------------------------------------------- running

def batch_command(batch=None):
    batch = batch or ARGS.batch
    return [ARGS.wine, batch] if windows() else [batch]


def run_batch(args, batch=None, env=None, user=None, timeout=TIMEOUT, cwd=None, via_cmd=False):
    argv = batch_command(batch) + args
    if via_cmd:  # typed at wine's cmd: cmd /c reads the line and starts the batch
        argv = [ARGS.wine, "cmd", "/c", win_path(batch or ARGS.batch)] + args
    if user is not None:
        argv = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", "--"] + argv
    return process_group.run(argv, timeout=timeout, capture_output=True, env=env or os.environ.copy(), cwd=cwd)


def make_tree(root, tree):
    os.makedirs(root, exist_ok=True)
    for rel, what in tree.items():
        path = os.path.join(os.fsencode(root), enc(rel))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if what is DIR:
            os.makedirs(path, exist_ok=True)
        elif what is FIFO:
            os.mkfifo(path)
        else:
            with open(path, "wb") as f:
                f.write(what)


def read_tree(root):
    """Every file under root, by its path below it, and every folder."""
    files = {}
    folders = set()
    root = os.fsencode(root)
    for here, dirs, names in os.walk(root):
        for d in dirs:
            folders.add(os.path.relpath(os.path.join(here, d), root))
        for n in names:
            path = os.path.join(here, n)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files, folders


def folder_args(case_dir, case):
    """SRC and DST as given to the batch, and their folders here."""
    src = os.path.join(case_dir, case.get("src_name", "src"))
    dst = os.path.join(case_dir, case.get("dst_name", "dst"))
    if windows():
        return win_path(src), win_path(dst), src, dst
    return src, dst, src, dst


def problems_of(result, want_status, entries, files, dst, extra_files=None, folders=()):
    problems = []
    if result.returncode != want_status:
        problems.append("exit status %d, expected %d" % (result.returncode, want_status))
    got_files, got_folders = read_tree(dst)
    want = dict(files)
    want[REPORT.encode()] = report_bytes(entries)
    want.update(extra_files or {})
    for name in sorted(set(got_files) | set(want)):
        if name not in want:
            problems.append("unexpected file %r" % name)
        elif name not in got_files:
            problems.append("missing file %r" % name)
        elif got_files[name] != want[name]:
            problems.append("%r holds %r, expected %r" % (name, got_files[name][:300], want[name][:300]))
    want_folders = {enc(f) for f in folders}
    for name in want:
        parent = os.path.dirname(name)
        while parent:
            want_folders.add(parent)
            parent = os.path.dirname(parent)
    if got_folders - want_folders:
        problems.append("unexpected folders %r" % sorted(got_folders - want_folders))
    return problems


def case_folder(case):
    """The case's scratch folder, named with letters, digits and - only."""
    return os.path.join(ARGS.scratch, "".join(c if c.isalnum() or c == "-" else "_" for c in case["name"]))


def run_case(case):
    case_dir = case_folder(case)
    shutil.rmtree(case_dir, ignore_errors=True)
    os.makedirs(case_dir)
    src_arg, dst_arg, src, dst = folder_args(case_dir, case)
    if case.get("relative"):  # the folders named relative to the case's folder
        src_arg, dst_arg = case.get("src_name", "src"), case.get("dst_name", "dst")
    if case.get("dst_real"):
        dst = os.path.join(case_dir, case["dst_real"])
    if case.get("setup"):
        src_arg, dst_arg = case["setup"](case_dir, src_arg, dst_arg)
    try:
        if "tree" in case:
            make_tree(src, case["tree"])
        if case.get("dst_before"):
            make_tree(dst, case["dst_before"])
        for rel in case.get("unreadable", []):
            os.chmod(os.path.join(src, rel), 0)
        if case.get("user") is not None:
            for here, dirs, names in os.walk(case_dir):
                for n in dirs + names:
                    os.lchown(os.path.join(here, n), case["user"], case["user"])
            os.chown(case_dir, case["user"], case["user"])
        args = case.get("options", []) + case.get("args", [src_arg, dst_arg])
        result = run_batch(args, user=case.get("user"), cwd=case_dir if case.get("relative") else None,
                           via_cmd=case.get("via_cmd", False))
        problems = []
        if "refused" in case:
            if result.returncode != 2:
                problems.append("exit status %d, expected 2" % result.returncode)
            if case["refused"].encode() not in result.stderr:
                problems.append("standard error %r does not say %r" % (result.stderr, case["refused"]))
            if result.stdout:
                problems.append("standard output %r, expected none" % result.stdout)
            if os.path.lexists(dst) != bool(case.get("dst_before")):
                problems.append("DST was made, or removed")
            if "tree" in case:
                made = set(read_tree(src)[0]) - {enc(k) for k in case["tree"]}
                if made:
                    problems.append("files made in SRC: %r" % sorted(made))
            return problems
        entries, files = expected(case, src_arg, dst_arg)
        if case.get("check"):
            return case["check"](case, result, entries, files, dst)
        status = 0 if all(e[1] == "converted" for e in entries) and not case.get("unreadable") else 1
        premade = [k for k, v in (case.get("dst_before") or {}).items() if v is DIR]
        problems = problems_of(result, status, entries, files, dst, folders=premade)
        if result.stdout != summary_bytes(entries, status):
            problems.append("summary %r, expected %r" % (result.stdout, summary_bytes(entries, status)))
        if result.stderr:
            problems.append("standard error %r, expected none" % result.stderr)
        return problems
    finally:
        for rel in case.get("unreadable", []):
            os.chmod(os.path.join(src, rel), 0o755)
        if case.get("teardown"):
            case["teardown"](case_dir)


# ---------------------------------------------------------------- the table

AWKWARD_POSIX = {
    b"blank name.rec": GOOD, b"quote\"d.rec": GOOD, b"back\\\"slash.rec": GOOD, b"tail\\.rec": GOOD,
    b"% ! ^ & ( ).rec": GOOD, b"-leading.rec": GOOD, b"--.rec": GOOD, b"\xe9t\xe9 latin-1.rec": SYNTAX,
    b"line\nfeed.rec": TRUNCATED, b"converted line\nfeed.rec": GOOD, b"tab\there.rec": GOOD,
    b"carriage\rreturn.rec": GOOD,
    "\u00e9t\u00e9 \u65e5\u672c \u0414\u043e\u043c.rec".encode(): GOOD, b"sub dir \"q\"/x.rec": GOOD2,
}
AWKWARD_WINDOWS = {
    "blank name.rec": GOOD, "quote'd.rec": GOOD, "% ! ^ & ( ).rec": GOOD, "-leading.rec": GOOD,
    "--.rec": GOOD, "\u00e9t\u00e9 accent.rec": SYNTAX, "\u65e5\u672c \u0414\u043e\u043c.rec": GOOD,
    "sub dir (q)/x.rec": GOOD2,
}

NESTED = {
    "a/x.rec": GOOD, "b/c/x.rec": GOOD2, "b/c/d/e/deep.rec": GOOD, "top.rec": GOOD, "UP.REC": GOOD2,
    "Mixed.Rec": GOOD, "d.rec/inner.rec": GOOD, "notes.txt": b"not an input", "x.recx": b"no", ".rec": b"no",
    "empty": DIR, "b/empty.rec": b"",
}


def mount_small_tmpfs(case_dir, src_arg, dst_arg):
    dst = os.path.join(case_dir, "dst")
    os.makedirs(dst)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", dst], check=True, timeout=30)
    return src_arg, dst_arg


def unmount_small_tmpfs(case_dir):
    dst = os.path.join(case_dir, "dst")
    if os.path.ismount(dst):
        subprocess.run(["umount", dst], check=True, timeout=30)


def check_full(case, result, entries, files, dst):
    """A DST that fills up: the first input converts, the big one fails with
    -5 and its data cut back to whole records; whatever korvandel could not
    write to a log is what the report says of it."""
    problems = []
    got, _ = read_tree(dst)
    big = got.get(b"big.dat", b"")
    outcome = m.convert(case["tree"]["big.rec"], capacity=len(big))
    if outcome.status != -5 or outcome.data != big:
        problems.append("big.dat holds %d bytes, not the whole records that fit" % len(big))
    wanted = dict(files)
    wanted[b"big.dat"] = big
    fixed = []
    for parts, state, status, detail in entries:
        stem = b"/".join(parts)[:-4]
        log = got.get(stem + b".log")
        full = files[stem + b".log"]
        if parts == (b"big.rec",):
            full = full.replace(b" = 0\n", b" = -5\n")
            head = full.split(b"R\xe9sultat")[0]
            full = head + m.write_failed(outcome.offset).encode("latin-1") + full[len(head):]
            state, status, detail = "failed", "-5", m.write_failed(outcome.offset).rstrip(" \n").encode("latin-1")
        if log == b"":
            wanted[stem + b".log"] = b""
            state, detail = "failed", b"(empty log)" if status != "0" else b"log incomplete: (empty log)"
        else:
            wanted[stem + b".log"] = full
        fixed.append((parts, state, status, detail))
    if all(e[1] == "converted" for e in fixed[1:]):
        problems.append("nothing failed on the full disk")
    problems += problems_of(result, 1, fixed, {k: v for k, v in wanted.items() if k != b"big.dat"}, dst,
                            extra_files={b"big.dat": big})
    if result.stdout != summary_bytes(fixed, 1):
        problems.append("summary %r, expected %r" % (result.stdout, summary_bytes(fixed, 1)))
    return problems


def map_drive(case_dir, src_arg, dst_arg):
    """The drive R: of the wine prefix, mapped to the case's SRC."""
    link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "r:")
    if os.path.islink(link):
        os.unlink(link)
    os.makedirs(os.path.join(case_dir, "src"), exist_ok=True)
    os.symlink(os.path.join(case_dir, "src"), link)
    return src_arg, dst_arg


def unmap_drive(case_dir):
    link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "r:")
    if os.path.islink(link) and os.readlink(link) == os.path.join(case_dir, "src"):
        os.unlink(link)


def drive_root(form):
    def setup(case_dir, src_arg, dst_arg):
        map_drive(case_dir, src_arg, dst_arg)
        return form, dst_arg
    return setup


def drive_dst(case_dir, src_arg, dst_arg):
    """DST on R:, SRC on Z:."""
    link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "r:")
    if os.path.islink(link):
        os.unlink(link)
    os.makedirs(os.path.join(case_dir, "dstdrive"))
    os.symlink(os.path.join(case_dir, "dstdrive"), link)
    return src_arg, "R:\\out"


def undo_drive_dst(case_dir):
    link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "r:")
    if os.path.islink(link) and os.readlink(link) == os.path.join(case_dir, "dstdrive"):
        os.unlink(link)


LONG_PART = "folder-with-a-long-name-" + "x" * 40
LONG_TREE = {"/".join([LONG_PART] * 5) + "/long-input.rec": GOOD, "/".join([LONG_PART] * 5) + "/bad.rec": SYNTAX,
             "short.rec": GOOD}


def cases():
    posix = not windows()
    table = [
        dict(name="nested folders, one name in two folders, upper case, a folder d.rec", tree=NESTED),
        dict(name="each korvandel failure", tree={"ok.rec": GOOD, "syntax.rec": SYNTAX, "oversized.rec": OVERSIZED,
                                                  "truncated.rec": TRUNCATED, "sub/blocked.rec": GOOD},
             dst_before={"sub/blocked.dat": DIR}),
        dict(name="awkward names", tree=AWKWARD_POSIX if posix else AWKWARD_WINDOWS),
        dict(name="case clash", tree={"x.rec": GOOD, "x.REC": GOOD2, "k/Same.rec": GOOD, "k/same.rec": GOOD,
                                      "k/other.rec": GOOD}),
        dict(name="empty SRC", tree={"nothing": DIR}),
        dict(name="SRC named with a leading dash, after --", src_name="-src", options=["--"], relative=True,
             tree={"a.rec": GOOD, "-b.rec": SYNTAX}),
        dict(name="DST inside SRC", tree={"a.rec": GOOD}, args_fn=lambda s, d: [s, s + ("\\" if windows() else "/") +
                                                                              "out"],
             refused="inside"),
        dict(name="missing SRC", refused="no such folder"),
        dict(name="two SRC folders named wrong", args=["only-one"], refused="two folders"),
        dict(name="-j 0 refused", options=["-j", "0"], tree={"a.rec": GOOD}, refused="-j needs a number"),
        dict(name="unknown option", options=["--frobnicate"], tree={"a.rec": GOOD}, refused="unknown option"),
    ]
    if posix:
        table += [
            dict(name="a FIFO named .rec is not run", tree={"p.rec": FIFO, "q.rec": GOOD,
                                                                               "sub/pipe.REC": FIFO}),
            dict(name="unreadable folder, as an unprivileged user", tree={"a.rec": GOOD, "locked/x.rec": GOOD,
                                                                          "locked.rec": GOOD, "z/y.rec": GOOD},
                 unreadable=["locked"], user=65534),
            dict(name="DST fills up", tree={"a.rec": GOOD, "big.rec": m.rec(b"D" * 4000) * 40, "c.rec": b""},
                 options=["-j", "1"], setup=mount_small_tmpfs, teardown=unmount_small_tmpfs, check=check_full),
            dict(name="SRC inside DST", tree={"a.rec": GOOD}, src_name="dst/src", dst_before={"keep": b"k"},
                 refused="inside"),
        ]
    else:
        table += [
            dict(name="drive root R: as SRC", tree={"a/x.rec": GOOD, "y.rec": SYNTAX}, setup=drive_root("R:"),
                 teardown=unmap_drive),
            dict(name="drive root R:\\ as SRC", tree={"a/x.rec": GOOD, "b/x.rec": GOOD2}, setup=drive_root("R:\\"),
                 teardown=unmap_drive),
            dict(name="started from cmd, folders with blanks and accents", src_name="in \u00e9 dir",
                 dst_name="out (\u00e9)", via_cmd=True, tree={"a b/x.rec": GOOD, "y.rec": SYNTAX}),
            dict(name="an empty drive root as SRC", tree={}, setup=drive_root("R:\\"), teardown=unmap_drive),
            dict(name="DST on another drive", tree={"a/x.rec": GOOD}, setup=drive_dst, teardown=undo_drive_dst,
                 dst_real="dstdrive/out"),
            dict(name="paths past 260 characters", tree=LONG_TREE),
            dict(name="names in other scripts", tree={"\u65e5\u672c/\u0e44\u0e17\u0e22 \u4e2d\u6587.rec": GOOD,
                                                      "\u0414\u043e\u043c/\u05e9\u05dc\u05d5\u05dd.rec": SYNTAX}),
        ]
    return table


def prepare(case):
    """Turns the case's derived arguments into plain ones."""
    return case


# ---------------------------------------------------------------- the other tests

def test_jobs_agree():
    """-j 1, -j 8 and -j 100 give the same outputs, report and summary."""
    case_dir = os.path.join(ARGS.scratch, "jobs")
    shutil.rmtree(case_dir, ignore_errors=True)
    tree = dict(NESTED)
    tree.update({"f%02d.rec" % k: (GOOD if k % 3 else SYNTAX) for k in range(30)})
    tree["clash.rec"] = GOOD
    tree["clash.REC"] = GOOD
    src_arg, dst_arg, src, dst = folder_args(case_dir, {})
    seen = []
    # -j 100: more runs than Windows waits for at once (63 and the
    # interruption's handle), fewer than the inputs.
    tree.update({"many/g%02d.rec" % k: GOOD for k in range(70)})
    make_tree(src, tree)
    for jobs in ("1", "8", "100"):
        shutil.rmtree(dst, ignore_errors=True)
        result = run_batch(["-j", jobs, src_arg, dst_arg])
        seen.append((result.returncode, result.stdout, read_tree(dst)))
    problems = []
    for other, jobs in ((seen[1], "8"), (seen[2], "100")):
        if seen[0] != other:
            problems.append("-j 1 and -j %s differ: %r / %r" % (jobs, seen[0][:2], other[:2]))
    entries, files = expected(dict(tree=tree), src_arg, dst_arg)
    problems += ["-j 8: " + p for p in problems_of(result, 1, entries, files, dst)]
    if result.stdout != summary_bytes(entries, 1):
        problems.append("summary %r" % result.stdout)
    return problems


def test_missing_tool():
    """Without korvandel beside the batch or on the PATH: a clear error before
    anything runs, no DST made."""
    case_dir = os.path.join(ARGS.scratch, "no-tool")
    shutil.rmtree(case_dir, ignore_errors=True)
    os.makedirs(os.path.join(case_dir, "bin"))
    alone = os.path.join(case_dir, "bin", os.path.basename(ARGS.batch))
    shutil.copy(ARGS.batch, alone)
    src_arg, dst_arg, src, dst = folder_args(case_dir, {})
    make_tree(src, {"a.rec": GOOD})
    env = os.environ.copy()
    tool = "korvandel.exe" if windows() else "korvandel"
    env["PATH"] = os.pathsep.join(d for d in env.get("PATH", "").split(os.pathsep)
                                  if d and not os.path.exists(os.path.join(d, tool)))
    result = run_batch([src_arg, dst_arg], batch=alone, env=env)
    problems = []
    if result.returncode != 2:
        problems.append("exit status %d, expected 2" % result.returncode)
    if b"not found" not in result.stderr or b"nothing was run" not in result.stderr:
        problems.append("standard error %r" % result.stderr)
    if os.path.exists(dst):
        problems.append("DST was made")
    return problems


def test_options():
    problems = []
    result = run_batch(["--version"])
    want = b"korvandel-batch 1.00\r\n" if windows() else b"korvandel-batch 1.00\n"
    if result.returncode != 0 or result.stdout != want:
        problems.append("--version: %d %r" % (result.returncode, result.stdout))
    result = run_batch(["--help"])
    if result.returncode != 0 or b"usage: korvandel-batch" not in result.stdout or b"--resume" not in result.stdout:
        problems.append("--help: %d %r" % (result.returncode, result.stdout))
    return problems


def test_progress():
    """With standard error on a terminal, the progress line is shown there
    (done and total, failed, files per second, time left) and ends with a line
    feed; standard output holds the summary alone."""
    import pty
    case_dir = os.path.join(ARGS.scratch, "progress")
    shutil.rmtree(case_dir, ignore_errors=True)
    src_arg, dst_arg, src, dst = folder_args(case_dir, {})
    tree = {"f%d.rec" % k: GOOD for k in range(5)}
    tree["bad.rec"] = SYNTAX
    make_tree(src, tree)
    master, slave = os.openpty()
    try:
        proc = subprocess.Popen(batch_command() + ["-j", "2", src_arg, dst_arg], stdout=subprocess.PIPE,
                                stderr=slave, start_new_session=True)
        os.close(slave)
        shown_text = b""
        while True:
            try:
                piece = os.read(master, 4096)
            except OSError:  # the terminal's last writer has gone
                break
            if not piece:
                break
            shown_text += piece
        out, _ = proc.communicate(timeout=TIMEOUT)
    finally:
        os.close(master)
    problems = []
    if b"6/6 done, 1 failed, " not in shown_text or b" files/s, " not in shown_text or b" left" not in shown_text:
        problems.append("progress on the terminal: %r" % shown_text)
    if not shown_text.endswith(b"\r\n") and not shown_text.endswith(b"\n"):
        problems.append("the progress line does not end with a line feed: %r" % shown_text)
    entries, _ = expected(dict(tree=tree), src_arg, dst_arg)
    if out != summary_bytes(entries, 1) or proc.returncode != 1:
        problems.append("summary %r, status %d" % (out, proc.returncode))
    return problems


STAND_IN = r'''#!/usr/bin/env python3
# korvandel for the interruption test: marks and waits on the input named
# slow.rec, then runs the real korvandel.
import os, sys, time
if sys.argv[1].endswith("slow.rec"):
    open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "started"), "w").close()
    time.sleep(float(os.environ.get("STAND_IN_SLEEP", "3")))
os.execv(%r, [%r] + sys.argv[1:])
'''


def session_processes(sid):
    """The korvandel processes of a session (the batch's own, started by this
    test; under wine, the prefix's own services may live on in it)."""
    pids = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    command = f.read()
                if int(fields[3]) == sid and fields[0] != "Z" and b"korvandel" in command:
                    pids.append(int(pid))
            except (OSError, IndexError):
                pass
    return pids


def signal_once(proc, marker, what, signals):
    """Sends the batch the signals, 0.1 s apart, once the file marker exists
    (what names the run that makes it), and waits for its end. Returns the
    problems (korvandel processes left in its session, an exit status other
    than 130, anything on standard error) and its standard output."""
    problems = []
    try:
        deadline = time.time() + TIMEOUT
        while not os.path.exists(marker):
            if time.time() > deadline or proc.poll() is not None:
                raise RuntimeError("%s never started" % what)
            time.sleep(0.01)
        for sig in signals:
            os.kill(proc.pid, sig)
            time.sleep(0.1)
        out, err = proc.communicate(timeout=TIMEOUT)
    except Exception:
        process_group.kill_group(proc)
        raise
    left = session_processes(proc.pid)
    if left:
        problems.append("korvandel processes left in the batch's session: %r" % left)
    if proc.returncode != 130:
        problems.append("exit status %d, expected 130" % proc.returncode)
    if err:
        problems.append("standard error %r" % err)
    return problems, out


def interrupted_batch(signals, sleep):
    """A batch with a korvandel that waits on one input, sent the signals once
    that run has started. Returns the problems and what is needed to resume."""
    case_dir = os.path.join(ARGS.scratch, "interrupt-%d" % len(signals))
    shutil.rmtree(case_dir, ignore_errors=True)
    bindir = os.path.join(case_dir, "bin")
    os.makedirs(bindir)
    batch = os.path.join(bindir, "korvandel-batch")
    shutil.copy(ARGS.batch, batch)
    real = os.path.join(os.path.dirname(os.path.abspath(ARGS.batch)), "korvandel")
    with open(os.path.join(bindir, "korvandel"), "w") as f:
        f.write(STAND_IN % (real, real))
    os.chmod(os.path.join(bindir, "korvandel"), 0o755)
    src, dst = os.path.join(case_dir, "src"), os.path.join(case_dir, "dst")
    tree = {"a%d.rec" % k: GOOD for k in range(4)}
    tree["m-slow.rec"] = GOOD
    tree.update({"z%d.rec" % k: SYNTAX if k == 0 else GOOD for k in range(4)})
    make_tree(src, tree)
    env = dict(os.environ, STAND_IN_SLEEP=str(sleep))
    proc = subprocess.Popen([batch, "-j", "1", src, dst], start_new_session=True, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    problems, out = signal_once(proc, os.path.join(bindir, "started"), "the slow run", signals)
    return problems, case_dir, batch, src, dst, tree, out


def interrupted_windows_batch():
    """Under wine: SIGINT to the batch, which wine delivers to its console
    control handler as Ctrl-C, once the fourth of forty runs has made its log.
    No stand-in: each input is large enough for a run to take a while."""
    case_dir = os.path.join(ARGS.scratch, "interrupt-windows")
    shutil.rmtree(case_dir, ignore_errors=True)
    src, dst = os.path.join(case_dir, "src"), os.path.join(case_dir, "dst")
    tree = {"f%02d.rec" % k: m.rec(b"x" * 4096) * 1000 for k in range(40)}
    make_tree(src, tree)
    proc = subprocess.Popen(batch_command() + ["-j", "1", win_path(src), win_path(dst)], start_new_session=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    problems, out = signal_once(proc, os.path.join(dst, "f03.log"), "the fourth run", [signal.SIGINT])
    return problems, case_dir, ARGS.batch, win_path(src), win_path(dst), tree, out, dst


def test_interrupt(signals, slow_state):
    if windows():
        problems, case_dir, batch, src, dst, tree, out, dst_here = interrupted_windows_batch()
    else:
        problems, case_dir, batch, src, dst, tree, out = interrupted_batch(signals, 3 if len(signals) == 1 else 30)
        dst_here = dst
    entries, files = expected(dict(tree=tree), src, dst)
    dst = dst_here
    with open(os.path.join(dst, REPORT), "rb") as f:
        report = f.read()
    # Which ran before the signal depends on timing; the report must say
    # for each input what its files show.
    lines = {}
    for line in report.splitlines():
        path, state, status, detail = line.split(b"\t")
        lines[path] = (state, status, detail)
    if sorted(lines) != sorted(b"/".join(e[0]) for e in entries):
        problems.append("the report does not list every input: %r" % report)
    want_lines = []
    for parts, state, status, detail in entries:
        name = b"/".join(parts)
        stem = name[:-4]
        got_state = lines.get(name, (b"?",))[0]
        has_log = os.path.exists(os.path.join(dst.encode(), stem + b".log"))
        if name == b"m-slow.rec" and slow_state:
            state, status, detail = slow_state
        elif got_state == b"interrupted":
            state, status, detail = "interrupted", "-", b"not started"
            if has_log:
                problems.append("%r not started but has a log" % name)
        elif not has_log:
            problems.append("%r is %r but has no log" % (name, got_state))
        want_lines.append((parts, state, status, detail))
    if report != report_bytes(want_lines):
        problems.append("report %r, expected %r" % (report, report_bytes(want_lines)))
    if out != summary_bytes(want_lines, 130):
        problems.append("summary %r, expected %r" % (out, summary_bytes(want_lines, 130)))
    if not any(s == "interrupted" and d == b"not started" for _, s, _, d in want_lines):
        problems.append("every input ran: the signal came too late to test anything")
    # --resume runs only what did not convert: the converted outputs keep
    # their time, the rest is made, and the whole batch is then reported.
    before = {}
    for parts, state, _, _ in want_lines:
        if state == "converted":
            stem = os.path.join(dst.encode(), b"/".join(parts)[:-4])
            before[stem] = (os.stat(stem + b".dat").st_mtime_ns, os.stat(stem + b".log").st_mtime_ns)
    time.sleep(0.05)
    if not windows():
        os.unlink(os.path.join(os.path.dirname(batch), "korvandel"))  # the real one from now on
        os.symlink(os.path.join(os.path.dirname(os.path.abspath(ARGS.batch)), "korvandel"),
                   os.path.join(os.path.dirname(batch), "korvandel"))
    result = run_batch(["--resume", src, dst if not windows() else win_path(dst)], batch=batch)
    for stem, times in before.items():
        if (os.stat(stem + b".dat").st_mtime_ns, os.stat(stem + b".log").st_mtime_ns) != times:
            problems.append("--resume ran %r again" % stem)
    status = 0 if all(e[1] == "converted" for e in entries) else 1
    problems += ["--resume: " + p for p in problems_of(result, status, entries, files, dst)]
    if result.stdout != summary_bytes(entries, status):
        problems.append("--resume summary %r, expected %r" % (result.stdout, summary_bytes(entries, status)))
    return problems


def tests():
    named = [(c["name"], (lambda c=c: run_case(finish(c)))) for c in cases()]
    named += [("-j 1, -j 8 and -j 100 agree", test_jobs_agree), ("missing korvandel", test_missing_tool),
              ("options", test_options)]
    if windows():
        named += [("Ctrl-C (SIGINT, which wine hands to the console control handler), then --resume",
                   lambda: test_interrupt([signal.SIGINT], None))]
    else:
        named += [("progress on a terminal only", test_progress)]
        named += [("SIGINT: the running korvandel finishes", lambda: test_interrupt(
                      [signal.SIGINT], ("converted", "0", b"-"))),
                  ("SIGTERM twice: the running korvandel is stopped", lambda: test_interrupt(
                      [signal.SIGTERM, signal.SIGTERM], ("interrupted", "-", b"stopped")))]
    return named


def finish(case):
    if "args_fn" in case:
        case_dir = case_folder(case)
        src_arg, dst_arg, _, _ = folder_args(case_dir, case)
        case = dict(case, args=case["args_fn"](src_arg, dst_arg))
    return case


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--batch", required=True, help="korvandel-batch to test (korvandel beside it)")
    parser.add_argument("--platform", choices=("posix", "windows"), default="posix")
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--scratch", required=True)
    parser.add_argument("names", nargs="*")
    ARGS = parser.parse_args()
    ARGS.batch = os.path.abspath(ARGS.batch)
    ARGS.scratch = os.path.abspath(ARGS.scratch)
    if windows():
        os.environ.setdefault("LANG", "C.UTF-8")
        if not os.environ.get("LANG", "").lower().endswith(("utf-8", "utf8")):
            os.environ["LANG"] = "C.UTF-8"
        # wine makes a missing prefix on its first start and says so on
        # standard error, which the cases compare: made here, before them.
        process_group.run([ARGS.wine, "cmd", "/c", "exit"], timeout=600, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.makedirs(ARGS.scratch, exist_ok=True)
    os.chmod(ARGS.scratch, 0o755)
    failed = 0
    ran = 0
    for name, test in tests():
        if ARGS.names and not any(n in name for n in ARGS.names):
            continue
        ran += 1
        try:
            problems = test()
        except Exception as e:  # a test that cannot run has failed
            problems = ["%s: %s" % (type(e).__name__, e)]
        print("%s: %s" % ("ok" if not problems else "FAIL", name))
        for p in problems:
            print("    " + p)
        failed += bool(problems)
    print("%d of %d batch tests failed" % (failed, ran))
    return 1 if failed or not ran else 0


if __name__ == "__main__":
    sys.exit(main())
