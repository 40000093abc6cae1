#!/usr/bin/env python3
"""The README's one-machine recipes, and the manual's, run as written.

Every command is taken from the README's code blocks, not copied here: the
batch summary, the xargs and the GNU parallel batch (with /data/in and
/data/out replaced by scratch folders) and the parallel resume, and the
manual's xargs example as groff renders it (run above a folder named in), the
two sed patterns that take the offset and the status out of a console log, the
grep over a batch's logs, the manual's pipe commands (with `producer` and
`consumer` defined as shell functions) and the removal of a DESTDIR install. Each
batch runs on a table of input trees: nested folders with one base name
twice, names in upper and mixed case, a name with blanks and one with a line
feed, a folder whose name ends in .rec, a faulty file, a run killed while it
waits, an empty input folder, a missing one, and a run without korvandel on
the PATH. Checked: the batch status, and that a README recipe ends with it
as its exit status, the summary, every output and log, and that nothing else
is made; and that no text writes a status with the typographic minus.

With --windows-tool, the README's cmd recipe instead, under wine's cmd, on the
same trees but for the line feed and the killed run; and that the Windows
readme holds the README's cmd and PowerShell recipes.

Exit status 77: GNU parallel (or wine) is missing and the test is skipped (a
failure with --require-all).
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
import process_group
from record_model import BANNER, WRITE_FAILED, console_text, truncated

STEP_TIMEOUT = 60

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
}
FAULTY = ("b/bad.rec", b"\x00\x02ok\x00\x05ab", b"ok", truncated(8), -4)
# A FIFO without a writer: its run waits there until the test kills it, and
# leaves a log with the banner only.
STOPPED = "slow.rec"
# Run without korvandel on the PATH: every run that starts leaves an empty log.
NO_TOOL = "korvandel not on the PATH"

# name: input files ({path: (input, output)}, None for no input folder), batch
# status of each recipe. The parallel recipe stops at the first failure: a
# file it did not start has neither output nor log.
TREES = {
    "nested, blanks, line feed, case": (GOOD, {"xargs": 0, "parallel": 0, "manual": 0, "cmd": 0}),
    "one faulty file": (dict(GOOD, **{FAULTY[0]: (FAULTY[1], FAULTY[2])}),
                        {"xargs": 123, "parallel": 252, "manual": 123, "cmd": 1}),
    "a run interrupted": (dict(GOOD, **{STOPPED: (None, None)}),
                          {"xargs": 123, "parallel": 137, "manual": 123}),
    "empty input folder": ({}, {"xargs": 0, "parallel": 0, "manual": 0, "cmd": 0}),
    "missing input folder": (None, {"xargs": 1, "parallel": 1, "manual": 1, "cmd": 2}),
    NO_TOOL: (GOOD, {"xargs": 123, "parallel": 127, "manual": 123}),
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


def write_tree(folder, files):
    os.makedirs(folder)
    for name, (data, _) in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if data is None:
            os.mkfifo(path)
            continue
        with open(path, "wb") as f:
            f.write(data)


def run_batch(script, cwd, env, stopped_log=None):
    """Runs a batch script in bash; with stopped_log, kills the run of the
    STOPPED input once its log holds the banner. Gives (stdout, stderr, exit
    status) or None when it does not end in time."""
    with open(os.path.join(cwd, "batch.out"), "w+b") as out, open(os.path.join(cwd, "batch.err"), "w+b") as err:
        batch = subprocess.Popen(["bash", "-c", script], cwd=cwd, env=env, stdout=out, stderr=err,
                                 start_new_session=True)
        deadline = time.monotonic() + STEP_TIMEOUT
        while stopped_log and batch.poll() is None and time.monotonic() < deadline:
            if read(stopped_log) == BANNER.encode("latin-1") and kill_stopped(batch.pid):
                stopped_log = None
            time.sleep(0.05)
        try:
            batch.wait(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            process_group.kill_group(batch)
            return None
        out.seek(0)
        err.seek(0)
        return out.read(), err.read(), batch.returncode


def kill_stopped(session):
    """Kills the korvandel process that waits on the STOPPED input, among the
    processes of the batch's own session only: another test run on this
    machine may have a process of the same name and arguments."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.getsid(int(pid)) != session:
                continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv[0].endswith(b"korvandel") and len(argv) > 1 and argv[1].endswith(STOPPED.encode()):
            os.kill(int(pid), signal.SIGKILL)
            return True
    return False


def summary_of(stdout):
    """The batch summary's parts: counts and the entries under each."""
    found = re.search(rb"^converted: (\d+)\nfailed: (\d+)\n(.*?)interrupted: (\d+)\n(.*?)not run: (\d+)\n(.*?)"
                      rb"batch status: (\d+)\n\Z", stdout, re.S | re.M)
    if not found:
        return None
    entries = [sorted(re.split(rb"(?m)^  ", found.group(i))[1:]) for i in (3, 5, 7)]
    return {"converted": int(found.group(1)), "failed": (int(found.group(2)), entries[0]),
            "interrupted": (int(found.group(4)), entries[1]), "not run": (int(found.group(6)), entries[2])}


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


def check_batch(recipe, block, scratch, env, summary=None, resume=None):
    """Runs one batch recipe on every tree; returns the problems. The README's
    recipes write into a tree of their own, given as absolute paths, and end
    with the summary (its definition given as summary); the manual's writes
    next to the inputs, under the relative folder in. resume: the README's
    line that runs the failed and the unrun files again, tried after the
    faulty tree with the faulty file mended. A README recipe's exit status
    is the batch status it prints."""
    problems = []
    if recipe == "parallel":
        # Two conversions at a time, whatever the machine's cores: the halt
        # then always leaves files unrun (which the resume runs).
        env = dict(env, PARALLEL="-j2")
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
            write_tree(src, files)
        files = files or {}
        script = (summary or "") + block.replace("/data/in", src).replace("/data/out", dst)
        if recipe == "manual":
            script += 'echo "batch status: $?"\n'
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
        stdout, stderr, exit_status = done
        said = re.findall(rb"^batch status: (\d+)$", stdout, re.M)
        status = int(said[-1]) if said else None
        print("%s: batch status %s, exit status %d\n%s" % (where, status, exit_status, stderr.decode(errors="replace")))
        if status != statuses[recipe]:
            problems.append("%s: batch status %s, expected %d (stderr %r)" % (where, status, statuses[recipe], stderr))
        if summary is not None and exit_status != status:
            # A script made of the recipe must end with the batch status.
            problems.append("%s: exit status %d, the batch status printed %s" % (where, exit_status, status))
        if not os.path.isdir(src) and b"No such file or directory" not in stderr:
            problems.append("%s: the missing input folder is not named on stderr: %r" % (where, stderr))
        problems += check_outputs(where, recipe, files, src, dst, shown_src, shown_dst, statuses[recipe], stdout,
                                  stderr, summary is not None, tree == NO_TOOL)

        if resume and FAULTY[0] in files:
            # Mended, then run again: only the failed and the unrun files are
            # converted; the outputs already made are left as they are.
            with open(os.path.join(src, FAULTY[0]), "wb") as f:
                f.write(b"\x00\x02ok")
            kept = {}
            for name in files:
                out = os.path.join(dst, stem_of(name) + ".dat")
                if name != FAULTY[0] and os.path.exists(out):
                    with open(out, "wb") as f:
                        f.write(b"kept")
                    kept[name] = (files[name][0], b"kept")
            mended = dict(files, **{FAULTY[0]: (b"\x00\x02ok", b"ok")}, **kept)
            if not block.endswith("\nconvert_all\n"):
                problems.append("%s: the parallel block does not end with convert_all" % where)
            script = summary + block[:-len("convert_all\n")].replace("/data/in", src).replace("/data/out", dst) + resume
            done = run_batch(script, case, env)
            where += ", resumed"
            if done is None:
                problems.append("%s: no end within %d s" % (where, STEP_TIMEOUT))
                continue
            said = re.findall(rb"^batch status: (\d+)$", done[0], re.M)
            if said != [b"0"] or done[2] != 0:
                problems.append("%s: batch status %r, exit status %d, expected 0 (stderr %r)" % (where, said, done[2],
                                                                                                 done[1]))
            if not kept or len(kept) == len(files) - 1:
                problems.append("%s: %d of %d outputs made before the halt: nothing to resume" % (where, len(kept),
                                                                                                   len(files)))
            problems += check_outputs(where, recipe, mended, src, dst, shown_src, shown_dst, 0, done[0], done[1], True)
    return problems


def check_outputs(where, recipe, files, src, dst, shown_src, shown_dst, batch_status, stdout, stderr, summary,
                  no_tool=False):
    """Every input, output and log that a batch leaves, and its summary.
    no_tool: korvandel was not on the PATH."""
    problems = []
    expected = set(files) if dst == src else set()
    want = {"converted": 0, "failed": (0, []), "interrupted": (0, []), "not run": (0, [])}

    def count(part, entry):
        n, entries = want[part]
        want[part] = (n + 1, sorted(entries + [entry.encode()]))

    for name, (data, output) in files.items():
        stem = stem_of(name)
        out, log = os.path.join(dst, stem + ".dat"), os.path.join(dst, stem + ".log")
        shown = ((shown_src + "/" + name).encode(), (shown_dst + "/" + stem + ".dat").encode())
        if data is not None:
            with open(os.path.join(src, name), "rb") as f:
                if f.read() != data:
                    problems.append("%s: %r was changed" % (where, name))
        got = [read(out), read(log)]
        if got == [None, None] and recipe == "parallel" and batch_status != 0 and name != FAULTY[0]:
            count("not run", name + "\n")  # not started after the failure
            continue
        if no_tool:
            # The shell could not start korvandel: an empty log, a failure.
            want_files = [None, b""]
            if recipe != "parallel" and ("failed (127): %s" % (name if recipe == "xargs" else shown[0].decode())
                                         ).encode() not in stderr:
                problems.append("%s: %r is not named on stderr with 127" % (where, name))
            count("failed", name + " (empty log)\n")
        elif name == FAULTY[0] and batch_status != 0:
            want_files = [output, log_text(*shown, FAULTY[4], FAULTY[3])]
            if recipe != "parallel" and ("failed (%d): " % (FAULTY[4] & 0xFF)).encode() + \
                    (name if recipe == "xargs" else shown[0].decode()).encode() not in stderr:
                problems.append("%s: the faulty file and its status are not named on stderr" % where)
            count("failed", "%s (%d)\n" % (name, FAULTY[4]))
        elif name == STOPPED:
            want_files = [None, BANNER.encode("latin-1")]
            if recipe != "parallel" and ("failed (137): %s" % (name if recipe == "xargs" else shown[0].decode())
                                         ).encode() not in stderr:
                problems.append("%s: the killed run is not named on stderr" % where)
            count("interrupted", name + "\n")
        else:
            want_files = [output, log_text(*shown, 0)]
            want["converted"] += 1
        expected |= {stem + ".log"} | ({stem + ".dat"} if want_files[0] is not None else set())
        if got != want_files:
            problems.append("%s: %r gives %r, expected %r" % (where, name, got, want_files))
    made = listing(dst)
    if made != expected:
        problems.append("%s: the outputs are %s, expected %s" % (where, sorted(made), sorted(expected)))
    if summary:
        got = summary_of(stdout)
        if got != want:
            problems.append("%s: the summary gives %r, expected %r (stdout %r)" % (where, got, want, stdout))
    return problems


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def check_cmd(block, wine, exe, scratch):
    """The README's cmd recipe under wine's cmd, on the trees that a Windows
    name can hold; returns the problems."""
    problems = []
    env = dict(os.environ, WINEPATH=wine_path(os.path.dirname(os.path.abspath(exe))))
    for tree, (files, statuses) in TREES.items():
        if "cmd" not in statuses:
            continue
        if files is not None:
            files = {name: value for name, value in files.items() if "\n" not in name}
            if files:
                files["c d/a & (b).rec"] = (b"\x00\x01&", b"&")
        case = os.path.join(scratch, "cmd", re.sub(r"[ ,]+", "_", tree))
        src, dst = os.path.join(case, "in"), os.path.join(case, "out")
        if files is None:
            os.makedirs(case)
        else:
            write_tree(src, files)
        files = files or {}
        script = block.replace("C:\\Data\\in", wine_path(src)).replace("C:\\Data\\out", wine_path(dst))
        with open(os.path.join(case, "convert-all.cmd"), "wb") as f:
            f.write(script.replace("\n", "\r\n").encode())
        where = "cmd, %s" % tree
        try:
            done = process_group.run([wine, "cmd", "/c", "convert-all.cmd"], cwd=case, env=env, capture_output=True,
                                     stdin=subprocess.DEVNULL, timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            problems.append("%s: no end within %d s" % (where, STEP_TIMEOUT))
            continue
        print("%s: batch status %d\n%s%s" % (where, done.returncode, done.stdout.decode(errors="replace"),
                                           done.stderr.decode(errors="replace")))
        if done.returncode != statuses["cmd"]:
            problems.append("%s: batch status %d, expected %d" % (where, done.returncode, statuses["cmd"]))
        if not os.path.isdir(src) and ('no input folder: "%s"' % wine_path(src)).encode() not in done.stderr:
            problems.append("%s: the missing input folder is not named on stderr: %r" % (where, done.stderr))
        expected, converted, failed = set(), 0, []
        for name, (data, output) in files.items():
            stem = stem_of(name)
            expected |= {stem + ".dat", stem + ".log"}
            shown = (wine_path(os.path.join(src, name)), wine_path(os.path.join(dst, stem + ".dat")))
            if name == FAULTY[0]:
                fault, status = FAULTY[3], FAULTY[4]
                failed.append(('failed (%d): "%s"\r\n' % (status, wine_path(name)[2:])).encode())
            else:
                fault, status = "", 0
                converted += 1
            want = [output, console_text(*shown, status, fault).encode("latin-1").replace(b"\n", b"\r\n")]
            got = [read(os.path.join(dst, stem + ".dat")), read(os.path.join(dst, stem + ".log"))]
            if got != want:
                problems.append("%s: %r gives %r, expected %r" % (where, name, got, want))
        made = listing(dst)
        if made != expected:
            problems.append("%s: the outputs are %s, expected %s" % (where, sorted(made), sorted(expected)))
        summary = b"".join(failed) + ("converted: %d\r\nfailed: %d\r\n" % (converted, len(failed))).encode()
        if files or os.path.isdir(src):
            if done.stdout != summary:
                problems.append("%s: the summary is %r, expected %r" % (where, done.stdout, summary))
        elif done.stdout:
            problems.append("%s: stdout %r, expected nothing" % (where, done.stdout))
    return problems


def check_windows_readme(blocks, windows_readme):
    """The Windows readme holds the README's cmd and PowerShell recipes, each
    indented by four blanks."""
    with open(windows_readme, encoding="utf-8") as f:
        text = f.read()
    problems = []
    for marker in ("for /r", "Get-ChildItem"):
        block = one_block(blocks, marker)
        indented = "".join(("    " + line if line.strip() else line) + "\n" for line in block.splitlines())
        if indented not in text:
            problems.append("the Windows readme lacks the README's recipe with %r, indented by four blanks" % marker)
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
    without DESTDIR, and only the files under DESTDIR go. The list here names
    a prefix that no machine has, so that a line that left DESTDIR out would
    remove nothing real."""
    line = one_block(blocks, "korvandel-installed.txt | xargs").strip()
    folder = os.path.join(scratch, "uninstall")
    stage = os.path.join(folder, "stage")
    listed = ["/korvandel-nowhere/bin/korvandel", "/korvandel-nowhere/share/doc/korvandel/a b"]
    for path in listed:
        os.makedirs(os.path.dirname(stage + path), exist_ok=True)
        open(stage + path, "w").close()
    with open(os.path.join(folder, "korvandel-installed.txt"), "w") as f:
        f.write("".join(path + "\n" for path in listed))
    # Run as the user who owns the scratch folder: no sudo.
    done = subprocess.run(["bash", "-c", line.replace("sudo ", "")], cwd=folder, env=dict(env, DESTDIR=stage),
                          capture_output=True, timeout=STEP_TIMEOUT)
    left = listing(stage)
    if done.returncode != 0 or left:
        return ["%r: status %d, left %s (stderr %r)" % (line, done.returncode, sorted(left), done.stderr)]
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--manual", required=True, help="the manual page source, rendered with groff")
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--require-all", action="store_true", help="a missing tool fails the test")
    parser.add_argument("--windows-tool", help="korvandel.exe: run the cmd recipe under wine instead")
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
        print("cmd recipe:\n" + block)
        problems = check_cmd(block, args.wine, args.windows_tool, scratch) + check_windows_readme(blocks,
                                                                                                 windows_readme)
        if problems:
            fail("\n  ".join(problems))
        print("recipes: ok")
        return 0
    bindir = os.path.join(scratch, "bin")
    os.makedirs(bindir)
    os.symlink(tool, os.path.join(bindir, "korvandel"))
    home = os.path.join(scratch, "home")
    os.makedirs(os.path.join(home, ".parallel"))
    # GNU parallel's citation notice, answered as a regular user has.
    open(os.path.join(home, ".parallel", "will-cite"), "w").close()
    env = dict(os.environ, PATH=bindir + ":/usr/local/bin:/usr/bin:/bin", HOME=home)
    env.pop("PARALLEL", None)

    manual = render(args.manual)
    summary = one_block(blocks, "batch_summary() {")
    recipes = {"xargs": one_block(blocks, "xargs -0"),
               "parallel": one_block(blocks, "parallel -0", without="--sshloginfile"),
               "manual": manual_example(manual, "set -o pipefail", r"' sh( \{\})?")}
    resume = one_block(blocks, "convert_all --resume-failed")
    problems = []
    for recipe, block in recipes.items():
        print("%s recipe:\n%s" % (recipe, block))
        if recipe == "parallel" and not shutil.which("parallel"):
            note = "recipes: GNU parallel missing (Debian package parallel)"
            if args.require_all:
                fail(note)
            print(note + ": its recipe is skipped")
            continue
        problems += check_batch(recipe, block, scratch, env, None if recipe == "manual" else summary,
                                resume if recipe == "parallel" else None)
    problems += check_patterns(blocks, manual_example(manual, "LC_ALL=C sed", r"export\.log"), tool, scratch, env)
    problems += check_grep(blocks, tool, scratch, env)
    problems += check_pipes(manual_example(manual, "producer | korvandel /dev/stdin out.dat",
                                           r"/dev/stdin /dev/fd/3 3>&1 > run\.log \| consumer"), tool, scratch, env)
    problems += check_uninstall(blocks, scratch, env)
    problems += check_windows_readme(blocks, windows_readme)
    # Statuses are written with the ASCII hyphen-minus, which can be pasted
    # into grep, not the typographic minus.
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
