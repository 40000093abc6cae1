#!/usr/bin/env python3
"""The README's one-machine recipes, and the manual's, run as written.

Every command is taken from the README's code blocks, not copied here: the
xargs and the GNU parallel batch (with /data/in and /data/out replaced by
scratch folders) and the manual's xargs example as groff renders it (run
above a folder named in), the two sed patterns that take the offset and the status
out of a console log, and the pipe commands (with `producer` and `consumer`
defined as shell functions). Each batch runs on a table of input trees: nested
folders with one base name twice, a name with blanks and one with a line feed,
a faulty file, an empty input folder. Checked: the batch status, every output
and log, and that nothing else is made; and that no text writes a status with
the typographic minus.

Exit status 77: GNU parallel is missing and the test is skipped (a failure
with --require-all).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
import process_group

STEP_TIMEOUT = 60

BANNER = (b"KORVANDEL inputfile outputfile \n"
          b"Copyright (c) 2026 les auteurs de KORVANDEL, Version 1.00 (01) \n")

GOOD = {
    "x.rec": (b"\x00\x03top", b"top"),
    "a/x.rec": (b"\x00\x01A\x00\x00\x00\x02aa", b"Aaa"),
    "b/x.rec": (b"\x00\x02BB", b"BB"),
    "c d/e f.rec": (b"\x00\x05blank", b"blank"),
    "line\nfeed.rec": (b"\x00\x02lf", b"lf"),
    "a/deep/z.rec": (b"", b""),
    "-old/x.rec": (b"\x00\x04dash", b"dash"),
}
FAULTY = ("b/bad.rec", b"\x00\x02ok\x00\x05ab", b"ok", "Erreur d'article tronqu\xe9 \xe0 8 ", -4)

# name: input files ({path: (input, output)}), batch status of each recipe.
# The parallel recipe stops at the first failure: a file it did not start
# has neither output nor log.
TREES = {
    "nested, blanks, line feed": (GOOD, {"xargs": 0, "parallel": 0, "manual": 0}),
    "one faulty file": (dict(GOOD, **{FAULTY[0]: (FAULTY[1], FAULTY[2])}),
                        {"xargs": 123, "parallel": 252, "manual": 123}),
    "empty input folder": ({}, {"xargs": 0, "parallel": 0, "manual": 0}),
}


def fail(message):
    print("recipes: FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def code_blocks(readme):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    return re.findall(r"^```\n(.*?)^```", text, re.S | re.M)


def one_block(blocks, marker, without=None):
    found = [b for b in blocks if marker in b and (without is None or without not in b)]
    if len(found) != 1:
        fail("expected one README block with %r, found %d" % (marker, len(found)))
    return found[0]


def log_text(src, dst, status, message=None):
    return BANNER + (message.encode("latin-1") + b"\n" if message else b"") + \
        b"R\xe9sultat KORVANDEL  " + src + b" " + dst + (" = %d\n" % status).encode()


def read(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def write_tree(folder, files):
    os.makedirs(folder)
    for name, (data, _) in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def listing(folder):
    if not os.path.isdir(folder):
        return set()
    return {os.path.relpath(os.path.join(d, n), folder) for d, _, names in os.walk(folder) for n in names}


def render(page):
    """The manual page as groff renders it, without bold or underlining."""
    return subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=200n", page], capture_output=True,
                          check=True, timeout=STEP_TIMEOUT).stdout.decode("utf-8")


def manual_example(text, start, end):
    """The manual's example from the line that begins with start to the first
    that ends as the pattern end, without its indent."""
    found = re.search(r"^( *)%s.*?%s$" % (re.escape(start), end), text, re.S | re.M)
    if not found:
        fail("no example %r in the manual page" % start)
    return "\n".join(line[len(found.group(1)):] for line in found.group(0).splitlines()) + "\n"


def check_batch(recipe, block, scratch, env):
    """Runs one batch recipe on every tree; returns the problems. The README's
    recipes write into a tree of their own, given as absolute paths; the
    manual's next to the inputs, under the relative folder in."""
    problems = []
    for tree, (files, statuses) in TREES.items():
        case = os.path.join(scratch, recipe, tree.replace(" ", "_").replace(",", ""))
        src = os.path.join(case, "in")
        if recipe == "manual":
            dst, shown_src, shown_dst = src, "in", "in"
        else:
            dst = os.path.join(case, "out")
            shown_src, shown_dst = src, dst
        write_tree(src, files)
        if not files:
            os.makedirs(src, exist_ok=True)
        script = block.replace("/data/in", src).replace("/data/out", dst)
        if recipe == "manual":
            script += 'echo "batch status: $?"\n'
        try:
            done = process_group.run(["bash", "-c", script], cwd=case, env=env, capture_output=True,
                                     timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            problems.append("%s, %s: no end within %d s" % (recipe, tree, STEP_TIMEOUT))
            continue
        said = re.findall(rb"^batch status: (\d+)$", done.stdout, re.M)
        status = int(said[-1]) if said else None
        where = "%s, %s" % (recipe, tree)
        print("%s: batch status %s\n%s" % (where, status, done.stderr.decode(errors="replace")))
        if status != statuses[recipe]:
            problems.append("%s: batch status %s, expected %d (stderr %r)" % (where, status, statuses[recipe],
                                                                             done.stderr))
        expected = set(files) if dst == src else set()
        for name, (data, output) in files.items():
            stem = name[:-len(".rec")]
            expected |= {stem + ".dat", stem + ".log"}
            out, log = os.path.join(dst, stem + ".dat"), os.path.join(dst, stem + ".log")
            shown = ((shown_src + "/" + name).encode(), (shown_dst + "/" + stem + ".dat").encode())
            with open(os.path.join(src, name), "rb") as f:
                if f.read() != data:
                    problems.append("%s: %r was changed" % (where, name))
            if name == FAULTY[0]:
                want_log = log_text(*shown, FAULTY[4], FAULTY[3])
                if recipe != "parallel" and ("failed (%d): " % (FAULTY[4] & 0xFF)).encode() + \
                        (name if recipe == "xargs" else shown[0].decode()).encode() not in done.stderr:
                    problems.append("%s: the faulty file and its status are not named on stderr" % where)
            else:
                want_log = log_text(*shown, 0)
            got = [read(out), read(log)]
            if got == [None, None] and recipe == "parallel" and statuses[recipe] != 0 and name != FAULTY[0]:
                expected -= {stem + ".dat", stem + ".log"}  # not started after the failure
                continue
            if got != [output, want_log]:
                problems.append("%s: %r gives %r, expected %r" % (where, name, got, [output, want_log]))
        made = listing(dst)
        if made != expected:
            problems.append("%s: the outputs are %s, expected %s" % (where, sorted(made), sorted(expected)))
    return problems


def check_patterns(blocks, manual_line, tool, scratch, env):
    """The README's sed lines, and the manual's offset one, on the logs of a
    good run and of each error class."""
    block = one_block(blocks, "sed -n 's/^Erreur")
    lines = [line for line in block.splitlines() if "sed -n" in line]
    if len(lines) != 2:
        fail("expected two sed lines, found %r" % lines)
    offset_line, status_line = lines
    manual_line = manual_line.strip().replace("export.log", "x.log")
    # As in a UTF-8 terminal, where . does not match the bytes of é and à.
    env = {k: v for k, v in env.items() if not k.startswith("LC_")}
    env["LANG"] = "C.UTF-8"
    folder = os.path.join(scratch, "patterns")
    os.makedirs(folder)
    problems = []
    # input, offset printed; the input name holds what a loose pattern would take.
    for data, offset in ((b"\x00\x01A", ""), (b"\x00\x01A\x00", "4"), (b"\x10\x01", "2"),
                         (b"\x00\x02ok\x00\x05ab", "8")):
        name = "a = 1 \xe0 2 .rec".encode("latin-1")
        with open(os.path.join(folder.encode(), name), "wb") as f:
            f.write(data)
        with open(os.path.join(folder, "x.log"), "wb") as log:
            run = process_group.run([tool, name, b"out.dat"], cwd=folder, stdout=log, timeout=STEP_TIMEOUT)
        status = run.returncode - 256 if run.returncode > 127 else run.returncode
        for line, want in ((offset_line, offset), (manual_line, offset), (status_line, str(status))):
            got = subprocess.run(["bash", "-c", line], cwd=folder, env=env, capture_output=True,
                                 timeout=STEP_TIMEOUT).stdout.decode("latin-1")
            if got != (want + "\n" if want else ""):
                problems.append("pattern %r on the log of %r gives %r, expected %r" % (line, data, got, want))
    return problems


def check_pipes(blocks, tool, scratch, env):
    """The README's pipe lines, with a producer and a consumer; then what is refused."""
    block = one_block(blocks, "producer |")
    folder = os.path.join(scratch, "pipes")
    os.makedirs(folder)
    records = b"\x00\x03abc\x00\x00\x00\x02de"
    with open(os.path.join(folder, "in.dat"), "wb") as f:
        f.write(records)
    functions = "producer() { cat in.dat; }\nconsumer() { cat > consumed.dat; }\n"
    problems = []
    lines = block.splitlines()
    if len(lines) != 3:
        problems.append("expected three pipe commands, found %r" % lines)
    for line in lines:
        for left in ("out.dat", "consumed.dat", "run.log"):
            if os.path.exists(os.path.join(folder, left)):
                os.remove(os.path.join(folder, left))
        done = process_group.run(["bash", "-c", functions + line + '\necho "${PIPESTATUS[@]}"'], cwd=folder, env=env,
                                 capture_output=True, timeout=STEP_TIMEOUT)
        statuses = done.stdout.split()
        src = b"/dev/stdin" if line.startswith("producer") else b"in.dat"
        dst = b"/dev/fd/3" if "/dev/fd/3" in line else b"out.dat"
        data_file = "consumed.dat" if "consumer" in line else "out.dat"
        got = {name: read(os.path.join(folder, name)) for name in (data_file, "run.log")}
        want = {data_file: b"abcde", "run.log": log_text(src, dst, 0)}
        if got != want or set(statuses) != {b"0"}:
            problems.append("%r: statuses %r, files %r, expected %r" % (line, statuses, got, want))

    # Refused: /dev/stdout into a pipe (console and data would mix). And a
    # consumer that leaves early: a write error, not a silent end.
    big = b"".join(b"\x10\x00" + bytes([i]) * 4096 for i in range(256))
    with open(os.path.join(folder, "big.dat"), "wb") as f:
        f.write(big)
    for line, status, message in (
            ("korvandel in.dat /dev/stdout | cat > consumed.dat", 254, None),
            ("korvandel big.dat /dev/fd/3 3>&1 > run.log | head -c 1 > consumed.dat", 251, b"Erreur d'\xe9criture")):
        done = process_group.run(["bash", "-c", line + '\necho "${PIPESTATUS[0]}"'], cwd=folder, env=env,
                                 capture_output=True, timeout=STEP_TIMEOUT)
        console = read(os.path.join(folder, "run.log" if message else "consumed.dat"))
        if done.stdout.split() != [str(status).encode()] or (message and message not in console) or \
                (not message and console != log_text(b"in.dat", b"/dev/stdout", -2)):
            problems.append("%r: status %r, console %r" % (line, done.stdout, console))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--manual", required=True, help="the manual page source, rendered with groff")
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--require-all", action="store_true", help="a missing tool fails the test")
    args = parser.parse_args()

    tool = os.path.abspath(args.tool)
    scratch = os.path.abspath(args.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    bindir = os.path.join(scratch, "bin")
    os.makedirs(bindir)
    os.symlink(tool, os.path.join(bindir, "korvandel"))
    home = os.path.join(scratch, "home")
    os.makedirs(os.path.join(home, ".parallel"))
    # GNU parallel's citation notice, answered as a regular user has.
    open(os.path.join(home, ".parallel", "will-cite"), "w").close()
    env = dict(os.environ, PATH=bindir + ":/usr/local/bin:/usr/bin:/bin", HOME=home)
    env.pop("PARALLEL", None)

    blocks = code_blocks(args.readme)
    manual = render(args.manual)
    recipes = {"xargs": one_block(blocks, "xargs -0"),
               "parallel": one_block(blocks, "parallel -0", without="--sshloginfile"),
               "manual": manual_example(manual, "find in ", r"' sh( \{\})?")}
    problems = []
    for recipe, block in recipes.items():
        print("%s recipe:\n%s" % (recipe, block))
        if recipe == "parallel" and not shutil.which("parallel"):
            note = "recipes: GNU parallel missing (Debian package parallel)"
            if args.require_all:
                fail(note)
            print(note + ": its recipe is skipped")
            continue
        problems += check_batch(recipe, block, scratch, env)
    problems += check_patterns(blocks, manual_example(manual, "LC_ALL=C sed", r"export\.log"), tool, scratch, env)
    problems += check_pipes(blocks, tool, scratch, env)
    # Statuses are written with the ASCII hyphen-minus, which can be pasted
    # into grep, not the typographic minus.
    windows_readme = os.path.join(os.path.dirname(args.manual), "README-windows.txt.in")
    with open(args.readme, encoding="utf-8") as f, open(windows_readme, encoding="utf-8") as g:
        for name, text in (("README", f.read()), ("manual page", manual), ("Windows readme", g.read())):
            if "\u2212" in text:
                problems.append("the %s holds a typographic minus (U+2212)" % name)
    if problems:
        fail("\n  ".join(problems))
    print("recipes: ok")
    return 77 if not shutil.which("parallel") else 0


if __name__ == "__main__":
    sys.exit(main())
