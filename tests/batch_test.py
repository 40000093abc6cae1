#!/usr/bin/env python3
"""korvandel-batch run as a user runs it, on a table of trees, natively or
(--platform windows) the Windows executable under wine.

Each row of the table (tests/batch/table.py, by theme) builds a tree of inputs
in a scratch folder, runs the batch on it and compares the report with the
row's lines, the summary on standard output, standard error and the exit
status, and every file the batch leaves in DST byte for byte (each .dat from
the reference model, each .log from the console text korvandel prints);
nothing else may be made, and nothing under SRC changes.

  batch_test.py --batch build/dev/korvandel-batch --scratch DIR [NAME...]
  batch_test.py --batch build/windows/korvandel-batch.exe --platform windows \\
                --wine wine --scratch DIR [NAME...]

korvandel is the one beside the batch (as in every build folder). NAME runs
only the rows whose name contains it.
"""

import argparse
import hashlib
import os
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "batch"), HERE, os.path.join(HERE, "e2e")]
sys.dont_write_bytecode = True  # nothing written into the source tree

import process_group  # noqa: E402
import record_model as m  # noqa: E402
from fixtures import Missing, unmount_left_behind  # noqa: E402
from inputs import ABSENT, RESULT_LINE, OneOf  # noqa: E402
from table import THEMES, row_problems  # noqa: E402
from testlib import DIR, FIFO, processes, write_tree  # noqa: E402

TIMEOUT = 60  # seconds for one batch run
REPORT = b"korvandel-batch.tsv"
LOCK = b"korvandel-batch.lock"

ARGS = None


def windows():
    return ARGS.platform == "windows"


def enc(name):
    """A name as the bytes the file system holds (UTF-8 for str)."""
    return name if isinstance(name, bytes) else name.encode("utf-8")


def win_path(path):
    """A POSIX path as wine's drive Z: shows it."""
    return "Z:" + os.fsdecode(path).replace("/", "\\")


def crlf(data):
    return data.replace(b"\n", b"\r\n") if windows() else data


# ---------------------------------------------------------------- the bytes a row implies

def shown(text):
    """A path or detail as the report and the summary show it (escaped)."""
    return text.replace(b"\\", b"\\\\").replace(b"\t", b"\\t").replace(b"\n", b"\\n").replace(b"\r", b"\\r")


def detail_bytes(text):
    """A line of korvandel's text (Latin-1) as the report gives it."""
    return text.encode("utf-8") if windows() else text.encode("latin-1")


def tool_path(base, rel, literal=False):
    """The path korvandel is given: the folder as passed, then the relative
    path; on Windows in the \\\\?\\ form when that is too long or the row
    says so."""
    if windows():
        # The dots and blanks that end the folder's last part are dropped,
        # as Windows drops them there.
        head, _, last = base.rpartition("\\")
        if last.rstrip(". ") and last.strip("."):
            base = (head + "\\" if head else "") + last.rstrip(". ")
        if base.endswith(":"):
            base += "\\"
        sep = "" if base.endswith("\\") else "\\"
        path = base + sep + os.fsdecode(rel).replace("/", "\\")
        if len(path) >= 260 or literal:
            path = "\\\\?\\" + base.rstrip("\\") + "\\" + os.fsdecode(rel).replace("/", "\\")
        return path.encode("cp1252", "replace")  # as korvandel prints it: the ANSI code page
    return os.fsencode(base) + b"/" + rel


def log_bytes(rel, outcome, src_arg, dst_arg, literal=False):
    """The log of an input that ran: korvandel's console for the paths the
    batch gives it, with the row's fault line and status."""
    stem = rel[:-4]
    text = (m.BANNER.encode("latin-1") + outcome.fault.encode("latin-1") + b"R\xe9sultat KORVANDEL  " +
            tool_path(src_arg, rel, literal) + b" " + tool_path(dst_arg, stem + b".dat", literal) +
            (" = %s\n" % outcome.status).encode())
    return crlf(text)


def expected_files(row, report, src_arg, dst_arg, src):
    """The files DST should hold after the run: what dst_before put there,
    then each input that ran gives its log and (unless a folder is in the
    way) its output from the model, and the row's after over that. Also the
    problems of a row whose outcomes the model contradicts."""
    files = {enc(rel): None if callable(data) or data is FIFO else data
             for rel, data in (row.get("dst_before") or {}).items() if data is not DIR}
    blocked = {enc(rel) for rel, data in (row.get("dst_before") or {}).items() if data is DIR}
    problems = []
    for path, outcome in report:
        rel = enc(path)
        if outcome.state not in ("converted", "failed") or rel.endswith(b"/"):
            continue
        stem = rel[:-4]
        files[stem + b".log"] = log_bytes(rel, outcome, src_arg, dst_arg, path in row.get("literal", ()))
        if stem + b".dat" in blocked:
            continue
        data = row["tree"].get(path) if "before_resume" not in row else None
        if data is None or callable(data):  # through a link, or changed by before_resume: what it is now
            data = read_below(src, rel)
        model = m.convert(data)
        files[stem + b".dat"] = model.data
        fault = m.fault_line({"syntax": m.SYNTAX_ERROR, "oversized": m.OVERSIZED,
                              "truncated": m.TRUNCATED}[model.fault], model.offset) if model.fault else ""
        if outcome.status in ("0", "-3", "-4") and (str(model.status), fault) != (outcome.status, outcome.fault):
            problems.append("the row says %s %r of %r, the model %d %r" % (outcome.status, outcome.fault, path,
                                                                           model.status, fault))
    for rel, data in row.get("after", {}).items():
        if data is ABSENT:
            files.pop(enc(rel), None)
        else:
            files[enc(rel)] = data
    return files, problems


def detail_of(outcome, rel, src_arg, dst_arg, literal=False):
    if outcome.detail is RESULT_LINE:
        line = log_bytes(rel, outcome, src_arg, dst_arg, literal).rstrip(b"\r\n").split(b"\n")[-1].rstrip(b"\r")
        return line.decode("latin-1").encode("utf-8") if windows() else line
    return detail_bytes(outcome.detail)


def time_text(ns):
    """A time in nanoseconds since the epoch as the report writes it."""
    return "%s%d.%09d" % ("-" if ns < 0 else "", abs(ns) // 10**9, abs(ns) % 10**9)


def stamp_bytes(src, rel):
    """The size and time fields of an input: those of the regular file it is
    now (through a link), or - and - (a FIFO, a folder's line). Windows keeps
    times in 100 ns."""
    try:
        st = os.stat(os.path.join(os.fsencode(src), rel))
    except OSError:
        st = None
    if rel.endswith(b"/") or st is None or not stat.S_ISREG(st.st_mode):
        return b"-\t-"
    ns = st.st_mtime_ns // 100 * 100 if windows() else st.st_mtime_ns
    return ("%d\t%s" % (st.st_size, time_text(ns))).encode()


def stamp_map(src, report):
    """The size and time fields of the report's inputs, as SRC is before the
    run (which the walk finds, whatever changes SRC meanwhile)."""
    return {enc(path): stamp_bytes(src, enc(path)) for path, _ in report or ()}


def report_bytes(lines, stamps):
    """lines: (path bytes, outcome, detail bytes); stamps: from stamp_map (an
    input not run has none)."""
    return b"".join(shown(p) + b"\t" + o.state.encode() + b"\t" + o.status.encode() + b"\t" + shown(d) + b"\t" +
                    (b"-\t-" if o.state == "not-run" else stamps[p]) + b"\n" for p, o, d in lines)


def summary_bytes(lines, status):
    count = {s: 0 for s in ("converted", "failed", "not-run", "interrupted")}
    for _, o, _ in lines:
        count[o.state] += 1
    text = b"converted: %d\nfailed: %d\nnot run: %d\ninterrupted: %d\n" % (
        count["converted"], count["failed"], count["not-run"], count["interrupted"])
    not_started = 0
    for state, label in (("failed", b"failed"), ("not-run", b"not run"), ("interrupted", b"interrupted")):
        for p, o, d in lines:
            if o.state == state == "interrupted" and o.detail == "not started":
                not_started += 1  # one count line for them all
            elif o.state == state:
                text += label + b": " + shown(p) + (b" (" + o.status.encode() + b")" if o.status != "-" else b"") + \
                    b": " + shown(d) + b"\n"
    if not_started:
        text += b"interrupted: %d not started\n" % not_started
    return crlf(text + b"batch status: %d\n" % status)


def resolve(report, got_report):
    """The row's lines with each choice (one_of) taken as the report took it."""
    got = {}
    for line in got_report.splitlines():
        fields = line.split(b"\t")
        if len(fields) >= 4:
            got[fields[0]] = (fields[1].decode(errors="replace"), fields[2].decode(errors="replace"), fields[3])
    resolved = []
    for path, outcome in report:
        if isinstance(outcome, OneOf):
            line = got.get(shown(enc(path)), ())
            # The state and status, and the detail where it tells two apart
            # (interrupted "stopped" or "not started").
            taken = ([o for o in outcome if (o.state, o.status, shown(detail_bytes(o.detail))) == line]
                     + [o for o in outcome if (o.state, o.status) == line[:2]])
            outcome = taken[0] if taken else outcome[0]
        resolved.append((path, outcome))
    return resolved


# ---------------------------------------------------------------- running

def open_below(top, rel, flags=os.O_RDONLY | os.O_DIRECTORY):
    """Opens rel below the open folder top, a few thousand bytes of it at a
    time, so that no path is too long to open."""
    fd = top
    while rel:
        cut = len(rel) if len(rel) < 3000 else rel.rfind(b"/", 0, 3000)
        cut = len(rel) if cut <= 0 else cut
        nxt = os.open(rel[:cut], flags if cut == len(rel) else os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        if fd != top:
            os.close(fd)
        fd, rel = nxt, rel[cut + 1:]
    return fd


def read_below(root, rel):
    """The bytes of the file rel below the folder root, however long its path."""
    top = os.open(os.fsencode(root), os.O_RDONLY | os.O_DIRECTORY)
    try:
        with os.fdopen(open_below(top, rel, os.O_RDONLY), "rb") as f:
            return f.read()
    finally:
        os.close(top)


def read_tree(root, folders=None):
    """Every file under root, by its path below it, and every folder (into
    folders, a set or a hash, when given), found through descriptors, so that
    no depth is too deep."""
    files = {}
    folders = set() if folders is None else folders
    try:
        top = os.open(os.fsencode(root), os.O_RDONLY | os.O_DIRECTORY)
    except FileNotFoundError:
        return files, folders
    stack = [b""]
    try:
        while stack:
            rel = stack.pop()
            fd = open_below(top, rel) if rel else os.dup(top)
            with os.scandir(fd) as listing:
                entries = sorted((os.fsencode(e.name), e.is_dir(follow_symlinks=False),
                                  e.is_file(follow_symlinks=False)) for e in listing)
            os.close(fd)
            for name, is_dir, is_file in reversed(entries):
                path = rel + b"/" + name if rel else name
                if is_dir and isinstance(folders, set):
                    folders.add(path)
                elif is_dir:
                    folders.update(path + b"\0")
                if is_dir:
                    stack.append(path)
                elif is_file:
                    with os.fdopen(open_below(top, path, os.O_RDONLY), "rb") as data:
                        files[path] = data.read()
                else:
                    files[path] = None
    finally:
        os.close(top)
    return files, folders


def src_state(src):
    """SRC's files and a digest of its folders (a tree of any depth)."""
    files, digest = read_tree(src, hashlib.sha256())
    return files, digest.hexdigest()


def remove_tree(folder):
    """Removes a folder of any depth (rm walks it through descriptors)."""
    subprocess.run(["rm", "-rf", "--", folder], check=False, timeout=300)


def case_folder(row):
    """The row's scratch folder, named with letters, digits and - only."""
    return os.path.join(ARGS.scratch, "".join(c if c.isalnum() or c == "-" else "_" for c in row["name"]))


STAND_IN = r'''#!/usr/bin/env python3
# korvandel for the interruption rows: on the input named slow.rec, ignores
# the signals given, marks and waits, then runs the real korvandel.
import os, signal, sys, time
if sys.argv[1].endswith("slow.rec"):
    for sig in %r:
        signal.signal(sig, signal.SIG_IGN)
    open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "started"), "w").close()
    time.sleep(%r)
os.execv(%r, [%r] + sys.argv[1:])
'''


def real_tool():
    return os.path.join(os.path.dirname(ARGS.batch), "korvandel.exe" if windows() else "korvandel")


def batch_of(row, folder):
    """The batch the row runs, and the environment: a copy in a folder of
    its own for a stand-in korvandel or none."""
    env = os.environ.copy()
    if not row.get("no_tool") and "stand_in" not in row:
        return ARGS.batch, env
    bindir = os.path.join(folder, "bin")
    os.makedirs(bindir)
    batch = os.path.join(bindir, os.path.basename(ARGS.batch))
    shutil.copy(ARGS.batch, batch)
    if "stand_in" in row:
        with open(os.path.join(bindir, "korvandel"), "w") as f:
            f.write(STAND_IN % ([int(x) for x in row.get("stand_in_ignores", [])], float(row["stand_in"]),
                                real_tool(), real_tool()))
        os.chmod(os.path.join(bindir, "korvandel"), 0o755)
    else:
        tool = os.path.basename(real_tool())
        env["PATH"] = os.pathsep.join(d for d in env.get("PATH", "").split(os.pathsep)
                                      if d and not os.path.exists(os.path.join(d, tool)))
    return batch, env


def command(row, batch, args):
    if row.get("via_cmd"):  # typed at wine's cmd: cmd /c reads the line and starts the batch
        argv = [ARGS.wine, "cmd", "/c", win_path(batch)] + args
    else:
        argv = ([ARGS.wine] if windows() else []) + [batch] + args
    argv = row.get("wrap", []) + argv
    if "shim" in row:
        argv = ["env", "LD_PRELOAD=" + ARGS.shim, "KORVANDEL_SHIM=" + row["shim"],
                "ASAN_OPTIONS=verify_asan_link_order=0"] + argv
    user = getattr(row.get("fixture"), "user", None)
    if user is not None:
        argv = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", "--"] + argv
    return argv


def run_on_terminal(row, argv, env, cwd, folder, timeout):
    """Runs with standard error on a terminal, and the row's signals sent
    (if it has any) from a thread of their own: (status, stdout, stderr, what
    the terminal showed)."""
    master, slave = os.openpty()
    try:
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=slave, env=env, cwd=cwd, start_new_session=True)
        os.close(slave)
        if "signals" in row:
            threading.Thread(target=send_signals, args=(row, proc, folder, timeout), daemon=True).start()
        shown_text = b""
        while True:
            try:
                piece = os.read(master, 4096)
            except OSError:  # the terminal's last writer has gone
                break
            if not piece:
                break
            shown_text += piece
        try:
            out, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process_group.kill_group(proc)
            raise
    finally:
        os.close(master)
    return proc.returncode, out, b"", shown_text


def wait_for(when, folder, proc, timeout):
    """Waits until the file when (in folder) exists, or when(folder) holds
    for a function, while proc runs."""
    deadline = time.monotonic() + timeout
    while not (when(folder) if callable(when) else os.path.exists(os.path.join(folder, when))):
        if time.monotonic() > deadline or proc.poll() is not None:
            raise RuntimeError("%s never came" % (getattr(when, "__doc__", None) or when))
        time.sleep(0.01 if isinstance(when, str) else 0.0005)


def run_during(row, argv, env, cwd, folder, timeout):
    """Runs, and once the row's during["after"] exists runs the same command
    (with during's options) while the first goes on: (status, stdout,
    stderr, the problems) of the first."""
    during = row["during"]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd,
                            start_new_session=True)
    problems = []
    try:
        wait_for(during["after"], folder, proc, timeout)
        second = process_group.run(argv[:-2] + during.get("options", []) + argv[-2:], timeout=timeout,
                                   capture_output=True, env=env, cwd=cwd)
        if proc.poll() is not None:
            problems.append("the first batch ended before the second did")
        if second.returncode != during["status"]:
            problems.append("the second batch ended with %d, expected %d" % (second.returncode, during["status"]))
        for text in during["stderr_has"]:
            if text not in second.stderr:
                problems.append("the second batch's standard error %r does not hold %r" % (second.stderr, text))
        if second.stdout:
            problems.append("the second batch wrote %r on standard output" % second.stdout)
        out, err = proc.communicate(timeout=timeout)
    except Exception:
        process_group.kill_group(proc)
        raise
    return proc.returncode, out, err, problems


def send_signals(row, proc, folder, timeout):
    """Once the row's file exists, changes the tree (meanwhile) and sends the
    row's signals to proc: returns SRC as meanwhile left it, or None."""
    wait_for(row["signal_after"], folder, proc, timeout)
    src_now = None
    if "meanwhile" in row:
        row["meanwhile"](folder)
        src_now = src_state(os.path.join(folder, row.get("src", "src")))
    for sig in row["signals"]:
        if row.get("signal_group"):
            os.killpg(proc.pid, sig)  # the group proc leads, as a terminal's Ctrl-C reaches it
        else:
            os.kill(proc.pid, sig)
        time.sleep(0.1)
    return src_now


def left_in_session(proc):
    left = [pid for pid, argv in processes(session=proc.pid) if any(b"korvandel" in a for a in argv)]
    return ["korvandel processes left in the batch's session: %r" % left] if left else []


def run_signalled(row, argv, env, cwd, folder, timeout):
    """Runs, changes the tree (meanwhile) and sends the row's signals once
    its file exists, and waits for the end: (status, stdout, stderr, the
    problems, SRC as meanwhile left it or None)."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd,
                            start_new_session=True)
    try:
        src_now = send_signals(row, proc, folder, timeout)
        out, err = proc.communicate(timeout=timeout)
    except Exception:
        process_group.kill_group(proc)
        raise
    return proc.returncode, out, err, left_in_session(proc), src_now


def run_closed_stdout(argv, env, cwd, timeout):
    """Runs with standard output a pipe whose reader has gone (as after
    | head -1): (status, b"", stderr)."""
    reader, writer = os.pipe()
    os.close(reader)
    try:
        done = process_group.run(argv, timeout=timeout, stdout=writer, stderr=subprocess.PIPE, env=env, cwd=cwd)
    finally:
        os.close(writer)
    return done.returncode, b"", done.stderr


def folder_forms(row, folder):
    """SRC and DST as the platform names them, its separator, and the two
    folders here."""
    src = os.path.join(folder, row.get("src", "src"))
    dst = os.path.join(folder, row.get("dst", "dst"))
    if windows():
        return win_path(src), win_path(dst), "\\", src, dst
    return src, dst, "/", src, dst


def dst_state(dst):
    return read_tree(dst), os.path.lexists(dst)


def own_name(row, ext):
    """A file of the batch's own in DST (ext b".tsv", the report, or b".lock"):
    a part's (--part K/N among the options) or the whole batch's."""
    options = row.get("options", [])
    for k, option in enumerate(options):
        part = option[len("--part="):] if option.startswith("--part=") else \
            options[k + 1] if option == "--part" and k + 1 < len(options) else None
        if part:
            return b"korvandel-batch.%s-of-%s%s" % (tuple(n.lstrip("0").encode() for n in part.split("/")) + (ext,))
    return REPORT if ext == b".tsv" else LOCK


def results_problems(row, report, status, done, src_arg, dst_arg, src, dst, dst_before, stamps):
    """What differs from the row's report, summary, status, standard error
    and DST files, for one run (done: status, stdout, stderr)."""
    code, out, err = done
    problems = []
    if code != status:
        problems.append("exit status %d, expected %d" % (code, status))
    for text in row.get("stderr_has", []):
        if text not in err:
            problems.append("standard error %r does not hold %r" % (err, text))
    if err and "stderr_has" not in row:
        problems.append("standard error %r, expected none" % err)
    (got_files, got_folders), _ = now = dst_state(dst)
    if report is None:
        if now != dst_before:
            problems.append("DST was made or changed: %r, before %r" % (now, dst_before))
        want_out = crlf(row.get("stdout", b""))
    else:
        got_report = got_files.get(own_name(row, b".tsv")) or b""  # None: a link
        report = resolve(report, got_report)
        lines = [(enc(p), o, detail_of(o, enc(p), src_arg, dst_arg, p in row.get("literal", ()))) for p, o in report]
        want, bad_row = expected_files(row, report, src_arg, dst_arg, src)
        problems += bad_row
        want[own_name(row, b".tsv")] = report_bytes(lines, stamps)
        want[own_name(row, b".lock")] = b""
        if code == -signal.SIGKILL:  # killed: the new report it was writing may be left
            got_files.pop(own_name(row, b".tsv") + b".new", None)
        for name in sorted(set(got_files) | set(want)):
            if name not in want:
                problems.append("unexpected file %r" % name)
            elif name not in got_files:
                problems.append("missing file %r" % name)
            elif got_files[name] != want[name]:
                problems.append("%r holds %r, expected %r" % (name, (got_files[name] or b"")[:300], want[name][:300]))
        want_folders = {enc(rel) for rel, data in (row.get("dst_before") or {}).items() if data is DIR}
        for name in list(want) + list(want_folders):
            parent = os.path.dirname(name)
            while parent:
                want_folders.add(parent)
                parent = os.path.dirname(parent)
        if got_folders - want_folders:
            problems.append("unexpected folders %r" % sorted(got_folders - want_folders))
        got_lines = [b"\t".join(line.split(b"\t")[:4]) for line in got_report.split(b"\n")]
        for line in row.get("report_has", []):
            if line not in got_lines:
                problems.append("the report has no line %r" % line)
        want_out = crlf(row["stdout"]) if "stdout" in row else summary_bytes(lines, status)
    if "stdout_has" in row:
        for text in row["stdout_has"]:
            if crlf(text) not in out:
                problems.append("standard output %r does not hold %r" % (out, crlf(text)))
    elif out != want_out:
        problems.append("standard output %r, expected %r" % (out, want_out))
    return problems


def run_row(row):
    folder = case_folder(row)
    unmount_left_behind(folder)
    remove_tree(folder)
    os.makedirs(folder)
    fixture = row.get("fixture")
    try:
        src_named, dst_named, sep, src, dst = folder_forms(row, folder)
        if "tree" in row:
            write_tree(src, row["tree"])
        if "dst_before" in row:
            write_tree(dst, row["dst_before"])
        if fixture:
            fixture.setup(folder)
        if "setup" in row:
            row["setup"](folder)
        src_before, dst_before = src_state(src), dst_state(dst)
        args = [a.format(src=src_named, dst=dst_named, sep=sep) for a in row.get("args", ["{src}", "{dst}"])]
        src_arg, dst_arg = args[-2:] if len(args) >= 2 else (src_named, dst_named)
        batch, env = batch_of(row, folder)
        cwd = folder if row.get("relative") else None
        timeout = row.get("timeout", TIMEOUT)
        problems = []
        for jobs in row.get("jobs", [None]):
            label = "-j %s: " % jobs if jobs else ""
            if jobs:
                remove_tree(dst)
            options = row.get("options", []) + (["-j", jobs] if jobs else [])
            argv = command(row, batch, options + args)
            stamps = stamp_map(src, row.get("report"))
            if "terminal" in row:
                code, out, err, seen = run_on_terminal(row, argv, env, cwd, folder, timeout)
                for text in row["terminal"]:
                    if text not in seen:
                        problems.append("the terminal shows %r, not %r" % (seen, text))
                if not seen.endswith(b"\n"):
                    problems.append("the progress line does not end with a line feed: %r" % seen)
            elif "during" in row:
                code, out, err, more = run_during(row, argv, env, cwd, folder, timeout)
                problems += more
            elif "signals" in row:
                code, out, err, more, src_now = run_signalled(row, argv, env, cwd, folder, timeout)
                problems += more
                src_before = src_now or src_before
            elif row.get("stdout_closed"):
                code, out, err = run_closed_stdout(argv, env, cwd, timeout)
            else:
                done = process_group.run(argv, timeout=timeout, capture_output=True, env=env, cwd=cwd)
                code, out, err = done.returncode, done.stdout, done.stderr
            problems += [label + p for p in results_problems(row, row.get("report"), row["status"], (code, out, err),
                                                             src_arg, dst_arg, src, dst, dst_before, stamps)]
        if "resume" in row:
            times = output_times(row, dst)
            if "before_resume" in row:
                row["before_resume"](folder)
                src_before = src_state(src)
            problems += resume_problems(row, batch, env, cwd, args, (src_arg, dst_arg, src, dst), dst_before, timeout,
                                        times)
        if src_state(src) != src_before:
            problems.append("SRC was changed")
        return problems
    finally:
        try:
            if fixture and fixture.teardown:
                fixture.teardown(folder)
        finally:
            unmount_left_behind(folder)


def output_times(row, dst):
    """The times of the .dat and .log of each input the run converted."""
    with open(os.path.join(os.fsencode(dst), own_name(row, b".tsv")), "rb") as f:
        report = f.read()
    before = {}
    for path, outcome in resolve(row["report"], report):
        if outcome.state == "converted":
            stem = os.path.join(os.fsencode(dst), enc(path)[:-4])
            before[stem] = (os.stat(stem + b".dat").st_mtime_ns, os.stat(stem + b".log").st_mtime_ns)
    return before


def resume_problems(row, batch, env, cwd, args, folders, dst_before, timeout, before):
    """--resume after the run: it runs only what did not convert and the
    row's rerun (the other converted outputs keep their times), and the whole
    batch is then reported."""
    src_arg, dst_arg, src, dst = folders
    time.sleep(0.05)
    if "stand_in" in row:  # the real korvandel from now on
        stand_in = os.path.join(os.path.dirname(batch), "korvandel")
        os.unlink(stand_in)
        os.symlink(real_tool(), stand_in)
    stamps = stamp_map(src, row["resume"])
    done = process_group.run(command(row, batch, ["--resume"] + row.get("options", []) + args), timeout=timeout, capture_output=True, env=env,
                             cwd=cwd)
    problems = []
    rerun = {os.path.join(os.fsencode(dst), enc(path)[:-4]) for path in row.get("rerun", [])}
    for stem, times in before.items():
        try:
            now = (os.stat(stem + b".dat").st_mtime_ns, os.stat(stem + b".log").st_mtime_ns)
        except OSError:
            now = None
        if (now != times) != (stem in rerun):
            problems.append("--resume ran %r again" % stem if stem not in rerun else
                            "--resume did not run %r again" % stem)
    resumed = dict(row, report=row["resume"], status=row["resume_status"])
    resumed.pop("after", None)
    return problems + ["--resume: " + p for p in results_problems(
        resumed, row["resume"], row["resume_status"], (done.returncode, done.stdout, done.stderr), src_arg, dst_arg,
        src, dst, dst_before, stamps)]


def why_not(row):
    """Why the row does not run here: (True, note) to skip it, silently when
    the note is empty; (False, note) to fail it; None to run it."""
    if row.get("posix") and windows() or row.get("windows") and not windows():
        return True, ""
    if "shim" in row and not ARGS.shim:
        return True, "no shim (--shim) to make system calls fail"
    fixture = row.get("fixture")
    why = fixture.needs() if fixture else None
    if isinstance(why, Missing) and os.environ.get("KORVANDEL_REQUIRE_ALL") == "1":
        return False, "%s, and KORVANDEL_REQUIRE_ALL=1" % why
    if why:
        return True, why
    return None


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--batch", required=True, help="korvandel-batch to test (korvandel beside it)")
    parser.add_argument("--platform", choices=("posix", "windows"), default="posix")
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--shim", help="the shim that makes system calls fail (LD_PRELOAD), for the rows "
                        "that name a mode")
    parser.add_argument("--scratch", required=True)
    parser.add_argument("names", nargs="*")
    ARGS = parser.parse_args()
    ARGS.batch = os.path.abspath(ARGS.batch)
    ARGS.scratch = os.path.abspath(ARGS.scratch)
    ARGS.shim = os.path.abspath(ARGS.shim) if ARGS.shim else None
    problems = row_problems(THEMES)
    if problems:
        for p in problems:
            print("BAD  " + p)
        return 2
    if windows():
        if not os.environ.get("LANG", "").lower().endswith(("utf-8", "utf8")):
            os.environ["LANG"] = "C.UTF-8"
        # wine makes a missing prefix on its first start and says so on
        # standard error, which the rows compare: made here, before them.
        process_group.run([ARGS.wine, "cmd", "/c", "exit"], timeout=600, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.makedirs(ARGS.scratch, exist_ok=True)
    os.chmod(ARGS.scratch, 0o755)
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    for rows in THEMES.values():
        for row in rows:
            if ARGS.names and not any(n in row["name"] for n in ARGS.names):
                continue
            verdict = why_not(row)
            if verdict:
                skip, note = verdict
                counts["skipped" if skip else "failed"] += 1
                if note:
                    print("%s %s (%s)" % ("skip" if skip else "FAIL", row["name"], note))
                continue
            started = time.monotonic()
            try:
                problems = run_row(row)
            except Exception as e:  # a row that cannot run has failed
                problems = ["%s: %s" % (type(e).__name__, e)]
            if not problems:
                remove_tree(case_folder(row))
            counts["failed" if problems else "passed"] += 1
            print("%s %s (%.1f s)" % ("FAIL" if problems else "ok  ", row["name"], time.monotonic() - started))
            for p in problems:
                print("     " + p)
            sys.stdout.flush()
    print("%d passed, %d failed, %d skipped" % (counts["passed"], counts["failed"], counts["skipped"]))
    return 1 if counts["failed"] or not counts["passed"] + counts["skipped"] else 0


if __name__ == "__main__":
    sys.exit(main())
