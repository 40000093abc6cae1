#!/usr/bin/env python3
"""The README's one-machine commands, and the manual's, run as written.

Every command is taken from the README's code blocks, not copied here: the
korvandel-batch command, the awk line over its report and its --resume (with
/data/in and /data/out replaced by scratch folders), the short xargs and GNU
parallel examples, and the manual's xargs example as groff renders it (run
above a folder named in); the example run under Usage, the two sed patterns
that take the offset and the status out of a console log, the grep over a
batch's logs, the manual's pipe commands (with `producer` and `consumer`
defined as shell functions) and the removal of a DESTDIR install. The xargs, parallel and
manual examples run on a table of input trees: nested folders with one base
name twice, names in upper and mixed case, a name with blanks and one with a
line feed, a folder whose name ends in .rec, a FIFO (passed over: a run on it
would wait for ever), a faulty file, a run killed while it converts, an empty
input folder, a missing one, and a run without korvandel on the PATH.
Checked: each example's exit status, every output and log, and that nothing
else is made; and that no text writes a status with the typographic minus.

With --windows-tool, the README's cmd loop instead, under wine's cmd, on the
same trees but for the line feed, the FIFO and the killed run; the Windows
readme's korvandel-batch.exe command on them too; that the Windows readme
holds the README's cmd loop; and what wine shows of a log's accents with the
Windows readme's `chcp 1252` and `type`, in a terminal.

Exit status 77: GNU parallel (or wine) is missing and the test is skipped (a
failure with --require-all).
"""
import argparse
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
import process_group
from record_model import BANNER, WRITE_FAILED, console_text, truncated
import testlib
from testlib import processes

STEP_TIMEOUT = 60

# A FIFO named like an input: passed over by every recipe (-type f). A run on
# it would wait for its writer, and the batch would never end.
FIFO = "pipe.rec"
# A large sparse file of empty records: its run takes seconds, and the test
# kills it once its log holds the banner; it leaves an empty output.
SPARSE = object()
SPARSE_SIZE = 8 << 30
# A link to a file: an input, which every recipe converts as the batch does
# (-xtype f), with the data of the file it leads to.
LINKED = object()
GOOD = {
    "x.rec": (b"\x00\x03top", b"top"),
    "a/x.rec": (b"\x00\x01A\x00\x00\x00\x02aa", b"Aaa"),
    "b/x.rec": (b"\x00\x02BB", b"BB"),
    "c d/e f.rec": (b"\x00\x05blank", b"blank"),
    "line\nfeed.rec": (b"\x00\x02lf", b"lf"),
    "a/deep/z.rec": (b"", b""),
    "-old/x.rec": (b"\x00\x04dash", b"dash"),
    "UPPER.REC": (b"\x00\x02UP", b"UP"),
    "c d/Mixed.Rec": (b"\x00\x01M", b"M"),
    # A folder whose name ends in .rec is no input; the file in it is.
    "d.rec/y.rec": (b"\x00\x01Q", b"Q"),
    "link.rec": (LINKED, b"top"),
    "a/" + FIFO: (None, None),
}
RUNS = len([name for name, (data, _) in GOOD.items() if data is not None])
FAULTY = ("b/bad.rec", b"\x00\x02ok\x00\x05ab", b"ok", truncated(8), -4)
STOPPED = "slow.rec"
# Run without korvandel on the PATH: every run that starts leaves an empty log.
NO_TOOL = "korvandel not on the PATH"

# name: input files ({path: (input, output)}, None for no input folder), exit
# status of each example. xargs ends with 123 when a run failed; GNU parallel
# with the number of runs that failed; the cmd loop counts nothing (None: its
# status is not checked) and ends with 2 when its folder is missing.
TREES = {
    "nested, blanks, line feed, case": (GOOD, {"xargs": 0, "parallel": 0, "manual": 0, "cmd": None}),
    "one faulty file": (dict(GOOD, **{FAULTY[0]: (FAULTY[1], FAULTY[2])}),
                        {"xargs": 123, "parallel": 1, "manual": 123, "cmd": None}),
    "a run interrupted": (dict(GOOD, **{STOPPED: (SPARSE, b"")}), {"xargs": 123, "parallel": 1, "manual": 123}),
    "empty input folder": ({}, {"xargs": 0, "parallel": 0, "manual": 0, "cmd": None}),
    "missing input folder": (None, {"xargs": 1, "parallel": 1, "manual": 1, "cmd": 2}),
    NO_TOOL: (GOOD, {"xargs": 123, "parallel": RUNS, "manual": 123}),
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


def log_text(src, dst, status, fault=""):
    """A run's console, as bytes, for its arguments as bytes."""
    return console_text(src.decode("latin-1"), dst.decode("latin-1"), status, fault).encode("latin-1")


def read(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def stem_of(name):
    """The input's name without .rec, whatever its case."""
    return re.sub(r"\.rec$", "", name, flags=re.I)


def write_files(folder, files):
    """The tree of files ({path: (input, output)}): None makes a FIFO, SPARSE
    the large sparse file, LINKED a link to x.rec."""
    testlib.write_tree(folder, {name: testlib.FIFO if data is None else make_sparse if data is SPARSE else
                                testlib.link("x.rec") if data is LINKED else data
                                for name, (data, _) in files.items()})


def make_sparse(path):
    with open(path, "wb") as f:
        f.truncate(SPARSE_SIZE)


def run_batch(script, cwd, env, stopped_log=None):
    """Runs a batch script in bash; with stopped_log, kills the run of the
    STOPPED input once its log holds the banner. Gives (stdout, stderr, exit
    status, whether the run was killed) or None when it does not end in
    time."""
    with open(os.path.join(cwd, "batch.out"), "w+b") as out, open(os.path.join(cwd, "batch.err"), "w+b") as err:
        batch = subprocess.Popen(["bash", "-c", script], cwd=cwd, env=env, stdout=out, stderr=err,
                                 start_new_session=True)
        deadline = time.monotonic() + STEP_TIMEOUT
        killed = False
        while stopped_log and batch.poll() is None and time.monotonic() < deadline:
            if read(stopped_log) == BANNER.encode("latin-1") and kill_stopped(batch.pid):
                stopped_log = None
                killed = True
            time.sleep(0.02)
        try:
            batch.wait(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            # GNU parallel starts each job in a process group of its own: every
            # process of the batch's session goes, not only its group.
            process_group.kill_group(batch)
            return None
        out.seek(0)
        err.seek(0)
        return out.read(), err.read(), batch.returncode, killed


def kill_stopped(session):
    """Kills the korvandel process that converts the STOPPED input, among the
    processes of the batch's own session only: another test run on this
    machine may have a process of the same name and arguments."""
    for pid, argv in processes(session=session):
        if argv[0].endswith(b"korvandel") and len(argv) > 1 and argv[1].endswith(STOPPED.encode()):
            os.kill(pid, signal.SIGKILL)
            return True
    return False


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
    """Runs one example on every tree; returns the problems. The README's
    examples write into a tree of their own, given as absolute paths; the
    manual's writes next to the inputs, under the relative folder in."""
    problems = []
    for tree, (files, statuses) in TREES.items():
        case = os.path.join(scratch, recipe, re.sub(r"[ ,]+", "_", tree))
        src = os.path.join(case, "in")
        if recipe == "manual":
            dst, shown_src, shown_dst = src, "in", "in"
        else:
            dst = os.path.join(case, "out")
            shown_src, shown_dst = src, dst
        if files is None:
            os.makedirs(case)
        else:
            write_files(src, files)
        files = files or {}
        script = block.replace("/data/in", src).replace("/data/out", dst)
        where = "%s, %s" % (recipe, tree)
        run_env = env
        if tree == NO_TOOL:
            run_env = dict(env, PATH=env["PATH"].replace(os.path.join(scratch, "bin") + ":", ""))
            installed = shutil.which("korvandel", path=run_env["PATH"])
            if installed:
                # Installed on this machine (as the README's package puts it
                # in /usr/bin): a batch without it cannot be had here.
                print("%s: skipped, as %s is on the PATH" % (where, installed))
                continue
        done = run_batch(script, case, run_env,
                         os.path.join(dst, stem_of(STOPPED) + ".log") if STOPPED in files else None)
        if done is None:
            problems.append("%s: no end within %d s" % (where, STEP_TIMEOUT))
            continue
        stdout, stderr, exit_status, killed = done
        print("%s: exit status %d\n%s" % (where, exit_status, stderr.decode(errors="replace")))
        if exit_status != statuses[recipe]:
            problems.append("%s: exit status %d, expected %d (stderr %r)" % (where, exit_status, statuses[recipe],
                                                                              stderr))
        if STOPPED in files and not killed:
            problems.append("%s: the run of %s was not seen, so not killed" % (where, STOPPED))
        if not os.path.isdir(src) and b"No such file or directory" not in stderr:
            problems.append("%s: the missing input folder is not named on stderr: %r" % (where, stderr))
        problems += check_outputs(where, recipe, files, src, dst, shown_src, shown_dst, stderr, tree == NO_TOOL)
    return problems


def check_outputs(where, recipe, files, src, dst, shown_src, shown_dst, stderr, no_tool=False):
    """Every input, output and log that a batch leaves. no_tool: korvandel
    was not on the PATH. The manual's example also names each failure on
    standard error with its exit code."""
    problems = []
    expected = set(files) if dst == src else set()
    for name, (data, output) in files.items():
        stem = stem_of(name)
        out, log = os.path.join(dst, stem + ".dat"), os.path.join(dst, stem + ".log")
        shown = ((shown_src + "/" + name).encode(), (shown_dst + "/" + stem + ".dat").encode())
        if data is not None and data is not SPARSE and data is not LINKED:
            with open(os.path.join(src, name), "rb") as f:
                if f.read() != data:
                    problems.append("%s: %r was changed" % (where, name))
        got = [read(out), read(log)]
        named = None
        if data is None:
            want_files = [None, None]  # the FIFO: passed over, never opened
        elif no_tool:
            # The shell could not start korvandel: an empty log, a failure.
            want_files = [None, b""]
            named = 127
        elif name == FAULTY[0]:
            want_files = [output, log_text(*shown, FAULTY[4], FAULTY[3])]
            named = FAULTY[4] & 0xFF
        elif name == STOPPED:
            want_files = [b"", BANNER.encode("latin-1")]
            named = 128 + signal.SIGKILL
        else:
            want_files = [output, log_text(*shown, 0)]
        if recipe == "manual" and named is not None and ("failed (%d): %s" % (named, shown[0].decode())
                                                         ).encode() not in stderr:
            problems.append("%s: %r is not named on stderr with %d" % (where, name, named))
        expected |= {n for n, made in ((stem + ".dat", want_files[0]), (stem + ".log", want_files[1]))
                     if made is not None}
        if got != want_files:
            problems.append("%s: %r gives %r, expected %r" % (where, name, got, want_files))
    made = listing(dst)
    if made != expected:
        problems.append("%s: the outputs are %s, expected %s" % (where, sorted(made), sorted(expected)))
    return problems


def check_batch_program(blocks, scratch, env):
    """The README's korvandel-batch command on a tree with a faulty file and
    a FIFO, its awk line over the report, then, the faulty file mended and
    the FIFO gone, its --resume: only that file runs again."""
    command = one_block(blocks, "korvandel-batch /data/in /data/out\n", without="--resume")
    awk = one_block(blocks, "/data/out/korvandel-batch.tsv")
    resume = one_block(blocks, "korvandel-batch --resume /data/in /data/out")
    case = os.path.join(scratch, "korvandel-batch")
    src, dst = os.path.join(case, "in"), os.path.join(case, "out")
    files = dict(GOOD, **{FAULTY[0]: (FAULTY[1], FAULTY[2])})
    write_files(src, files)
    where = "korvandel-batch"
    problems = []

    def run(block):
        try:
            return process_group.run(["bash", "-c", block.replace("/data/in", src).replace("/data/out", dst)],
                                     cwd=case, env=env, capture_output=True, timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            fail("%s: %r does not end within %d s" % (where, block, STEP_TIMEOUT))

    done = run(command)
    print("%s: exit status %d\n%s%s" % (where, done.returncode, done.stdout.decode(errors="replace"),
                                        done.stderr.decode(errors="replace")))
    if done.returncode != 1:
        problems.append("%s: exit status %d, expected 1 (a failure, a FIFO not run)" % (where, done.returncode))
    for name, (data, output) in files.items():
        stem = os.path.join(dst, stem_of(name))
        if data is None:
            want = [None, None]
        elif name == FAULTY[0]:
            want = [output, log_text((src + "/" + name).encode(), (stem + ".dat").encode(), FAULTY[4], FAULTY[3])]
        else:
            want = [output, log_text((src + "/" + name).encode(), (stem + ".dat").encode(), 0)]
        got = [read(stem + ".dat"), read(stem + ".log")]
        if got != want:
            problems.append("%s: %r gives %r, expected %r" % (where, name, got, want))
    listed = run(awk)
    rows = sorted(line.split(b"\t")[:2] for line in listed.stdout.splitlines())
    want_rows = sorted([[FAULTY[0].encode(), b"failed"], [b"a/" + FIFO.encode(), b"not-run"]])
    if listed.returncode != 0 or rows != want_rows:
        problems.append("%s: %r lists %r, expected %r" % (where, awk, listed.stdout, want_rows))

    # Mended, and the FIFO gone: --resume runs the faulty file only.
    with open(os.path.join(src, FAULTY[0]), "wb") as f:
        f.write(b"\x00\x02ok")
    os.remove(os.path.join(src, "a", FIFO))
    kept = [os.path.join(dst, stem_of(name) + ".dat") for name, (data, _) in GOOD.items() if data is not None]
    for path in kept:
        os.utime(path, (1, 1))
    done = run(resume)
    print("%s --resume: exit status %d\n%s" % (where, done.returncode, done.stdout.decode(errors="replace")))
    if done.returncode != 0:
        problems.append("%s --resume: exit status %d, expected 0 (stderr %r)" % (where, done.returncode, done.stderr))
    if read(os.path.join(dst, "b/bad.dat")) != b"ok":
        problems.append("%s --resume: the mended file was not converted" % where)
    again = [path for path in kept if os.stat(path).st_mtime != 1]
    if again:
        problems.append("%s --resume: converted again: %s" % (where, again))
    return problems


def check_example_run(blocks, source_dir, bindir, scratch, env):
    """The example run under Usage, in a copy of the sources' example: the
    console text it shows (in Latin-1), the exit status line and the output."""
    block = one_block(blocks, "$ korvandel examples/")
    command, shown = block.split("\n", 1)
    folder = os.path.join(scratch, "example")
    os.makedirs(os.path.join(folder, "examples"))
    os.makedirs(os.path.join(folder, "build"))
    shutil.copy(os.path.join(source_dir, "examples", "records.dat"), os.path.join(folder, "examples"))
    done = process_group.run(["bash", "-c", command[len("$ "):]], cwd=folder, env=env, capture_output=True,
                             timeout=STEP_TIMEOUT)
    problems = []
    if done.stdout != shown.encode("latin-1") or done.stderr:
        problems.append("the example run %r shows %r, the README %r" % (command, done.stdout, shown))
    if read(os.path.join(folder, "build", "records.out")) != read(
            os.path.join(source_dir, "examples", "records.expected")):
        problems.append("the example run's output is not examples/records.expected")
    return problems


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def windows_readme_lines(windows_readme, start):
    """The Windows readme's indented line that starts with start, without its indent."""
    with open(windows_readme, encoding="utf-8") as f:
        found = [line.strip() for line in f if line.startswith("    " + start)]
    if len(found) != 1:
        fail("expected one line %r in the Windows readme, found %r" % (start, found))
    return found[0]


def check_cmd(block, wine, exe, windows_readme, scratch):
    """The README's cmd loop under wine's cmd, on the trees that a Windows
    name can hold, and the Windows readme's korvandel-batch.exe command on
    them; returns the problems."""
    problems = []
    env = dict(os.environ, WINEPATH=wine_path(os.path.dirname(os.path.abspath(exe))))
    batch_exe = os.path.join(os.path.dirname(os.path.abspath(exe)), "korvandel-batch.exe")
    batch_line = windows_readme_lines(windows_readme, "korvandel-batch.exe C:")
    for tree, (files, statuses) in TREES.items():
        if "cmd" not in statuses:
            continue
        if files is not None:
            files = {name: value for name, value in files.items() if "\n" not in name and value[0] not in (None, LINKED)}
            if files:
                files["c d/a & (b).rec"] = (b"\x00\x01&", b"&")
                files["c d/50% !x^.rec"] = (b"\x00\x01%", b"%")
        case = os.path.join(scratch, "cmd", re.sub(r"[ ,]+", "_", tree))
        src = os.path.join(case, "in")
        if files is None:
            os.makedirs(case)
        else:
            write_files(src, files)
        files = files or {}
        script = block.replace("C:\\Data\\in", wine_path(src))
        with open(os.path.join(case, "convert-here.cmd"), "wb") as f:
            f.write(script.replace("\n", "\r\n").encode())
        where = "cmd, %s" % tree
        try:
            done = process_group.run([wine, "cmd", "/c", "convert-here.cmd"], cwd=case, env=env, capture_output=True,
                                     stdin=subprocess.DEVNULL, timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            problems.append("%s: no end within %d s" % (where, STEP_TIMEOUT))
            continue
        print("%s: exit status %d\n%s%s" % (where, done.returncode, done.stdout.decode(errors="replace"),
                                          done.stderr.decode(errors="replace")))
        if statuses["cmd"] is not None and done.returncode != statuses["cmd"]:
            problems.append("%s: exit status %d, expected %d" % (where, done.returncode, statuses["cmd"]))
        expected = set(files)
        for name, (data, output) in files.items():
            stem = stem_of(name)
            expected |= {stem + ".dat", stem + ".log"}
            shown = (wine_path(os.path.join(src, name)), wine_path(os.path.join(src, stem + ".dat")))
            fault, status = (FAULTY[3], FAULTY[4]) if name == FAULTY[0] else ("", 0)
            want = [output, console_text(*shown, status, fault).encode("latin-1").replace(b"\n", b"\r\n")]
            got = [read(os.path.join(src, stem + ".dat")), read(os.path.join(src, stem + ".log"))]
            if got != want:
                problems.append("%s: %r gives %r, expected %r" % (where, name, got, want))
        made = listing(src)
        if made != expected:
            problems.append("%s: the files are %s, expected %s" % (where, sorted(made), sorted(expected)))

        # The Windows readme's batch command, into a folder of its own.
        dst = os.path.join(case, "out")
        line = batch_line.replace("C:\\Data\\in", wine_path(src)).replace("C:\\Data\\out", wine_path(dst))
        argv = [wine, batch_exe] + line.split()[1:]
        where = "korvandel-batch.exe, %s" % tree
        try:
            done = process_group.run(argv, cwd=case, env=env, capture_output=True, stdin=subprocess.DEVNULL,
                                     timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            problems.append("%s: no end within %d s" % (where, STEP_TIMEOUT))
            continue
        want_status = 2 if not os.path.isdir(src) else 1 if FAULTY[0] in files else 0
        print("%s: exit status %d\n%s" % (where, done.returncode, done.stdout.decode(errors="replace")))
        if done.returncode != want_status:
            problems.append("%s: exit status %d, expected %d" % (where, done.returncode, want_status))
        for name, (data, output) in files.items():
            got = read(os.path.join(dst, stem_of(name) + ".dat"))
            if got != output:
                problems.append("%s: %r gives %r, expected %r" % (where, name, got, output))
    return problems


def in_terminal(argv, env, timeout):
    """Runs argv with a terminal as its standard input, output and error;
    gives all it wrote there, or None when it does not end in time."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, start_new_session=True)
    os.close(slave)
    shown = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal's other end is closed
                    chunk = b""
                if not chunk:
                    break
                shown += chunk
            elif proc.poll() is not None:
                break
        else:
            process_group.kill_group(proc)
            return None
        proc.wait(timeout=10)
        return shown
    finally:
        os.close(master)


def check_accents(wine, exe, windows_readme, scratch):
    """What wine's cmd shows of a log in a terminal (a UTF-8 one here), with
    the Windows readme's two lines `chcp 1252` and `type`: the accent of
    Résultat right; without chcp, another letter in its place."""
    chcp = windows_readme_lines(windows_readme, "chcp 1252")
    type_line = windows_readme_lines(windows_readme, "type C:")
    folder = os.path.join(scratch, "accents")
    os.makedirs(folder)
    with open(os.path.join(folder, "x.rec"), "wb") as f:
        f.write(b"\x00\x01A")
    env = dict(os.environ, LANG="C.UTF-8")
    env.pop("LC_ALL", None)
    with open(os.path.join(folder, "x.log"), "wb") as log:
        process_group.run([wine, exe, "x.rec", "x.dat"], cwd=folder, env=env, stdout=log, stdin=subprocess.DEVNULL,
                          timeout=STEP_TIMEOUT)
    log = re.sub(r"C:\\\S*\.log", lambda _: wine_path(os.path.join(folder, "x.log")), type_line)
    problems = []
    for lines, right in (([chcp, log], True), ([log], False)):
        shown = in_terminal([wine, "cmd", "/c", " & ".join(lines)], env, STEP_TIMEOUT)
        print("wine cmd /c %r in a terminal shows %r" % (" & ".join(lines), shown))
        if shown is None:
            problems.append("wine cmd /c %r does not end within %d s" % (lines, STEP_TIMEOUT))
        elif ("R\u00e9sultat KORVANDEL  x.rec x.dat = 0".encode() in shown) != right:
            problems.append("wine cmd /c %r in a terminal shows %r: the accent is %s" % (
                lines, shown, "wrong" if right else "right without chcp 1252 (the test shows nothing)"))
    return problems


def check_windows_readme(blocks, windows_readme):
    """The Windows readme holds the README's cmd loop, indented by four blanks."""
    with open(windows_readme, encoding="utf-8") as f:
        text = f.read()
    block = one_block(blocks, "for /r")
    indented = "".join(("    " + line if line.strip() else line) + "\n" for line in block.splitlines())
    if indented not in text:
        return ["the Windows readme lacks the README's cmd loop, indented by four blanks"]
    return []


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


def check_grep(blocks, tool, scratch, env):
    """The README's grep over a batch's logs, in a UTF-8 locale: the error
    lines, as bytes, not "binary file matches"."""
    line = one_block(blocks, "'^Erreur' /data/out").strip()
    env = {k: v for k, v in env.items() if not k.startswith("LC_")}
    env["LANG"] = "C.UTF-8"
    folder = os.path.join(scratch, "grep")
    os.makedirs(os.path.join(folder, "a"))
    for name, data in (("good.rec", b"\x00\x01A"), ("a/bad.rec", b"\x00\x02ok\x00\x05ab")):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        with open(os.path.join(folder, stem_of(name) + ".log"), "wb") as log:
            process_group.run([tool, name, stem_of(name) + ".dat"], cwd=folder, stdout=log, timeout=STEP_TIMEOUT)
    got = subprocess.run(["bash", "-c", line.replace("/data/out", folder)], cwd=folder, env=env,
                         capture_output=True, timeout=STEP_TIMEOUT).stdout
    want = (folder + "/a/bad.log:").encode() + FAULTY[3].encode("latin-1")
    if got != want:
        return ["%r gives %r, expected %r" % (line, got, want)]
    return []


def check_pipes(block, tool, scratch, env):
    """The manual's pipe lines, with a producer and a consumer; then what is refused."""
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
            ("korvandel big.dat /dev/fd/3 3>&1 > run.log | head -c 1 > consumed.dat", 251,
             WRITE_FAILED.encode("latin-1"))):
        done = process_group.run(["bash", "-c", line + '\necho "${PIPESTATUS[0]}"'], cwd=folder, env=env,
                                 capture_output=True, timeout=STEP_TIMEOUT)
        console = read(os.path.join(folder, "run.log" if message else "consumed.dat"))
        if done.stdout.split() != [str(status).encode()] or (message and message not in console) or \
                (not message and console != log_text(b"in.dat", b"/dev/stdout", -2)):
            problems.append("%r: status %r, console %r" % (line, done.stdout, console))
    return problems


def check_uninstall(blocks, scratch, env):
    """The README's removal of a DESTDIR install: the list names the paths
    without DESTDIR, and only the files under DESTDIR go, with the folders
    that held only them; a folder that holds something else stays, and so
    does DESTDIR. With DESTDIR unset or empty the line fails and removes
    nothing. The list here names a prefix that no machine has, so that a
    line that left DESTDIR out would remove nothing real."""
    line = one_block(blocks, "korvandel-installed.txt\" | xargs").strip()
    folder = os.path.join(scratch, "uninstall")
    stage = os.path.join(folder, "stage")
    listed = ["/korvandel-nowhere/bin/korvandel", "/korvandel-nowhere/share/doc/korvandel/a b",
              "/korvandel-nowhere/share/man/man1/korvandel.1.gz"]
    other = "korvandel-nowhere/share/man/other.1"  # not the install's
    os.makedirs(os.path.dirname(os.path.join(stage, other)))
    open(os.path.join(stage, other), "w").close()
    with open(os.path.join(folder, "korvandel-installed.txt"), "w") as f:
        f.write("".join(path + "\n" for path in listed))
    # The same paths below the current folder and the home folder: a line
    # that went on with DESTDIR unset could take them for the staged ones.
    decoys = [os.path.join(top, path[1:]) for top in (folder, env["HOME"]) for path in listed]
    problems = []
    for destdir in (None, "", stage):
        for path in [stage + path for path in listed] + decoys:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").close()
        run_env = dict(env)
        run_env.pop("DESTDIR", None)
        if destdir is not None:
            run_env["DESTDIR"] = destdir
        # Run as the user who owns the scratch folder: no sudo.
        done = subprocess.run(["bash", "-c", line.replace("sudo ", "")], cwd=folder, env=run_env,
                              capture_output=True, timeout=STEP_TIMEOUT)
        left = listing(stage)
        folders = {os.path.relpath(d, stage) for d, _, _ in os.walk(stage)}
        if destdir:
            want = (0, {other}, {".", "korvandel-nowhere", "korvandel-nowhere/share", "korvandel-nowhere/share/man"})
        else:
            want = (done.returncode or 1, {other} | {path[1:] for path in listed}, folders)
        gone = [path for path in decoys if not os.path.exists(path)]
        if gone:
            problems.append("%r with DESTDIR %r removed %s" % (line, destdir, gone))
        if (done.returncode, left, folders) != want:
            problems.append("%r with DESTDIR %r: status %d, left %s and the folders %s (stderr %r)" % (
                line, destdir, done.returncode, sorted(left), sorted(folders), done.stderr))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--batch-tool", help="korvandel-batch (required but with --windows-tool)")
    parser.add_argument("--readme", required=True)
    parser.add_argument("--manual", required=True, help="the manual page source, rendered with groff")
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--require-all", action="store_true", help="a missing tool fails the test")
    parser.add_argument("--windows-tool", help="korvandel.exe: run the cmd loop under wine instead")
    parser.add_argument("--wine", default="wine", help="the wine program (with --windows-tool)")
    args = parser.parse_args()

    tool = os.path.abspath(args.tool)
    scratch = os.path.abspath(args.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    blocks = code_blocks(args.readme)
    windows_readme = os.path.join(os.path.dirname(args.manual), "README-windows.txt.in")
    if args.windows_tool:
        if not shutil.which(args.wine):
            note = "recipes: wine missing (Debian packages wine, wine32:i386)"
            if args.require_all:
                fail(note)
            print(note + ": skipped")
            return 77
        block = one_block(blocks, "for /r")
        print("cmd loop:\n" + block)
        problems = check_cmd(block, args.wine, args.windows_tool, windows_readme, scratch)
        problems += check_windows_readme(blocks, windows_readme)
        problems += check_accents(args.wine, os.path.abspath(args.windows_tool), windows_readme, scratch)
        if problems:
            fail("\n  ".join(problems))
        print("recipes: ok")
        return 0
    if not args.batch_tool:
        parser.error("--batch-tool is required")
    bindir = os.path.join(scratch, "bin")
    os.makedirs(bindir)
    os.symlink(tool, os.path.join(bindir, "korvandel"))
    os.symlink(os.path.abspath(args.batch_tool), os.path.join(bindir, "korvandel-batch"))
    home = os.path.join(scratch, "home")
    os.makedirs(os.path.join(home, ".parallel"))
    # GNU parallel's citation notice, answered as a regular user has.
    open(os.path.join(home, ".parallel", "will-cite"), "w").close()
    env = dict(os.environ, PATH=bindir + ":/usr/local/bin:/usr/bin:/bin", HOME=home)
    env.pop("PARALLEL", None)

    manual = render(args.manual)
    recipes = {"xargs": one_block(blocks, "xargs -0"),
               "parallel": one_block(blocks, "parallel -0", without="--sshloginfile"),
               "manual": manual_example(manual, "set -o pipefail", r"' sh( \{\})?")}
    problems = check_batch_program(blocks, scratch, env)
    for recipe, block in recipes.items():
        print("%s example:\n%s" % (recipe, block))
        if recipe == "parallel" and not shutil.which("parallel"):
            note = "recipes: GNU parallel missing (Debian package parallel)"
            if args.require_all:
                fail(note)
            print(note + ": its example is skipped")
            continue
        problems += check_batch(recipe, block, scratch, env)
    source_dir = os.path.dirname(os.path.abspath(args.readme))
    problems += check_example_run(blocks, source_dir, bindir, scratch, env)
    problems += check_patterns(blocks, manual_example(manual, "LC_ALL=C sed", r"export\.log"), tool, scratch, env)
    problems += check_grep(blocks, tool, scratch, env)
    problems += check_pipes(manual_example(manual, "producer | korvandel /dev/stdin out.dat",
                                           r"/dev/stdin /dev/fd/3 3>&1 > run\.log \| consumer"), tool, scratch, env)
    problems += check_uninstall(blocks, scratch, env)
    problems += check_windows_readme(blocks, windows_readme)
    # Statuses are written with the ASCII hyphen-minus, which can be pasted
    # into grep, not the typographic minus.
    batch_manual = render(os.path.join(os.path.dirname(args.manual), "korvandel-batch.1"))
    with open(args.readme, encoding="utf-8") as f, open(windows_readme, encoding="utf-8") as g:
        for name, text in (("README", f.read()), ("manual page", manual), ("batch manual page", batch_manual),
                           ("Windows readme", g.read())):
            if "\u2212" in text:
                problems.append("the %s holds a typographic minus (U+2212)" % name)
    if problems:
        fail("\n  ".join(problems))
    print("recipes: ok")
    return 77 if not shutil.which("parallel") else 0


if __name__ == "__main__":
    sys.exit(main())
