#!/usr/bin/env python3
"""End-to-end cases: run the built tool as a user does, in a scratch folder, and
compare the console bytes, the exit status and every file left behind exactly.

The cases are in the table (tests/e2e/table.py, by theme); --theme runs one
theme, names given after the options run only the cases whose name contains
one of them. The command that starts the tool is a parameter, so the same
table runs against another build (for instance the Windows executable under
wine, with --crlf and --platform windows)."""

import argparse
import os
import re
import shlex
import signal
import shutil
import stat
import subprocess
import sys
import threading
import time

try:
    import resource
except ImportError:  # not on Windows hosts
    resource = None

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(HERE)]  # the table, and the record model beside it
sys.dont_write_bytecode = True  # nothing written into the source tree

import process_group  # noqa: E402
from data import CONSOLE, FIFO, GONE  # noqa: E402
from fixtures import HOST, Missing, detach_loop, orphan_fifo_writer, unmount_left_behind  # noqa: E402
from record_model import BANNER  # noqa: E402
from testlib import write_tree  # noqa: E402
from table import CHECKS, THEMES, case_problems  # noqa: E402


def files_in(folder):
    found = {}
    for root, dirs, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if stat.S_ISREG(os.lstat(path).st_mode):
                found[os.path.relpath(path, folder).replace(os.sep, "/")] = path
    return found


def console_matches(got, lines, newline):
    """Compares the console bytes with the banner and lines; a compiled pattern
    in lines matches one varying line."""
    want = [BANNER] + lines
    if not any(isinstance(line, re.Pattern) for line in want):
        return got == "".join(want).encode("latin-1").replace(b"\n", newline)
    text = got.replace(newline, b"\n").decode("latin-1")
    pattern = "".join(line.pattern if isinstance(line, re.Pattern) else re.escape(line) for line in want)
    return re.fullmatch(pattern, text) is not None


def fresh_folder(scratch, name):
    """The case's own folder, emptied of what an earlier run left."""
    folder = os.path.join(scratch, name.replace(" ", "_").replace("/", "_"))
    unmount_left_behind(folder)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def run_case(case, tool, scratch, newline, shim):
    """Makes the case's files and fixture, runs it, undoes the fixture
    whatever happened, and gives the problems; the folder is removed when
    there are none."""
    folder = fresh_folder(scratch, case["name"])
    write_tree(folder, case.get("files", {}))
    fixture = case.get("fixture")
    try:
        if fixture:
            fixture.setup(folder)
        if "setup" in case:
            case["setup"](folder)
        problems = run_prepared(case, tool, folder, newline, shim)
    finally:
        try:
            if fixture and fixture.teardown:
                fixture.teardown(folder)
        finally:
            # The mounts and loop devices of the fixture, also of one whose
            # set-up failed half-way: a file system first, then the loop
            # device it lies on.
            unmount_left_behind(folder)
            detach_loop(folder)
    if not problems:
        shutil.rmtree(folder, ignore_errors=True)
    return problems


def standard_input(case, folder):
    """The descriptor the tool reads as standard input (see the key stdin)."""
    kind, _, name = case.get("stdin", "devnull").partition(":")
    path = os.path.join(folder, name)
    if kind == "file":
        return os.open(path, os.O_RDONLY)
    if kind == "fifo":
        return os.open(path, os.O_RDWR)
    if kind == "dead-pipe":
        r, w = os.pipe()
        os.close(w)
        return r
    if kind == "orphan-fifo":
        return orphan_fifo_writer(path)
    return subprocess.DEVNULL


def standard_output(case, folder):
    """What the tool writes its console to (see the key stdout), as given to
    Popen, and whether it is read here."""
    kind, _, name = case.get("stdout", "pipe").partition(":")
    path = os.path.join(folder, name)
    if kind == "file":
        return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666), False
    if kind == "dead-pipe":
        r, w = os.pipe()
        os.close(r)
        return w, False
    if kind == "orphan-fifo":
        return orphan_fifo_writer(path), False
    if kind == "devnull":
        return subprocess.DEVNULL, False
    return subprocess.PIPE, True


def inherited(case, folder):
    """The descriptors past 2 that the tool is started with (see the key inherit)."""
    kind, _, name = case.get("inherit", "").partition(":")
    if kind not in ("fifo", "path"):
        return ()
    name, _, number = name.partition("@")
    fd = os.open(os.path.join(folder, name), os.O_RDWR if kind == "fifo" else os.O_PATH)
    if number:
        # Room for the number in this process too.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft <= int(number):
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        os.dup2(fd, int(number))
        os.close(fd)
        fd = int(number)
    return (fd,)


def child_setup(case):
    """What the tool's process sets before it starts: umask, limits, closed
    standard descriptors."""
    def setup():
        if "umask" in case:
            os.umask(case["umask"])
        if "fsize" in case:
            resource.setrlimit(resource.RLIMIT_FSIZE, (case["fsize"], case["fsize"]))
        if "nofile" in case:
            nofile = case["nofile"]
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            resource.setrlimit(resource.RLIMIT_NOFILE, nofile if isinstance(nofile, tuple) else (nofile, hard))
        for fd in case.get("closed", ()):
            os.close(fd)
    return setup


class Running:
    """The tool's process as a case's feed sees it: pid, to look at it in
    /proc, and signal(sig), which goes through a descriptor of that very
    process (a pidfd, taken before it can be reaped): once it has ended, a
    signal reaches no other process that was given its number since."""

    def __init__(self, proc):
        self.pid = proc.pid
        self._fd = os.pidfd_open(proc.pid)

    def signal(self, sig):
        try:
            signal.pidfd_send_signal(self._fd, sig)
        except ProcessLookupError:
            pass

    def close(self):
        os.close(self._fd)


def run_prepared(case, tool, folder, newline, shim):
    env = None
    if case.get("shim"):
        env = dict(os.environ, LD_PRELOAD=shim, KORVANDEL_SHIM=case["shim"], ASAN_OPTIONS="verify_asan_link_order=0")
    stdin = standard_input(case, folder)
    passed = inherited(case, folder)
    stdout, captured = standard_output(case, folder)
    command = tool + case["args"]
    if case.get("hide"):
        # Empty folders in a mount namespace of the run's own.
        mounts = " && ".join("mount -t tmpfs none %s" % shlex.quote(d) for d in case["hide"])
        command = ["unshare", "-m", "sh", "-c", mounts + ' && exec "$@"', "sh"] + command
    # In a session of its own, so that a run that overruns its time is ended
    # with every process it started.
    proc = subprocess.Popen(command, cwd=folder, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                            preexec_fn=child_setup(case), env=env, pass_fds=passed, start_new_session=True)
    for fd in (stdin, stdout, *passed):
        if isinstance(fd, int) and fd >= 0:
            os.close(fd)
    problems = []
    feeder = None
    if "feed" in case:
        tool = Running(proc)

        def feed():
            try:
                problems.extend(case["feed"](folder, tool) or [])
            except Exception as e:  # pylint: disable=broad-except
                # A feed that breaks fails its case, rather than a thread
                # dying unseen.
                problems.append("the feed raised %r" % e)
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
    timeout = case.get("timeout", 60)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process_group.kill_group(proc)
        return ["no end within %d s: killed" % timeout]
    if feeder:
        feeder.join(timeout=30)
        if feeder.is_alive():
            problems.append("the feeder did not end")
        else:
            tool.close()
    return problems + result_problems(case, folder, newline, proc.returncode, out if captured else None, err)


def result_problems(case, folder, newline, returncode, out, err):
    """What differs from the case's console (out, None when not read), status and files."""
    problems = []
    lines = case["lines"]
    want_console = "".join([BANNER] + [line for line in lines if isinstance(line, str)]) if lines is not None else ""
    want_console = want_console.encode("latin-1").replace(b"\n", newline)
    if out is not None and not console_matches(out, lines, newline):
        problems.append("console: got %r, want %r" % (out, want_console))
    if err and 2 not in case.get("closed", ()):
        problems.append("standard error not empty: %r" % err)
    want_status = -case["killed"] if "killed" in case else case["status"] & 0xFF
    if returncode != want_status:
        problems.append("exit status %d, want %d" % (returncode, want_status))
    # The files before the run, unchanged unless the case says otherwise.
    after = {rel: data for rel, data in case.get("files", {}).items() if data is not FIFO}
    after.update(case.get("after", {}))
    after = {rel: data for rel, data in after.items() if data is not GONE}
    present = files_in(folder)
    if set(present) != set(after):
        problems.append("files: got %s, want %s" % (sorted(present), sorted(after)))
    for rel, data in after.items():
        if data is CONSOLE:
            data = want_console
        if data is None or rel not in present:
            continue
        if callable(data):
            problems.extend(data(present[rel]))
            continue
        size = os.path.getsize(present[rel])
        if size != len(data):
            problems.append("%s: %d bytes, want %d" % (rel, size, len(data)))
            continue
        with open(present[rel], "rb") as f:
            got = f.read()
        if got != data:
            problems.append("%s: got %r..., want %r..." % (rel, got[:40], data[:40]))
    for rel, mode in case.get("mode", {}).items():
        got = stat.S_IMODE(os.stat(os.path.join(folder, rel)).st_mode)
        if got != mode:
            problems.append("%s: mode %o, want %o" % (rel, got, mode))
    return problems


def why_not(case, platform, shim):
    """Why the case does not run here: (True, note) to skip it, silently when
    the note is empty; (False, note) to fail it; None to run it."""
    if ((case.get("posix") and platform != "posix") or (case.get("windows") and platform != "windows")
            or (case.get("shim") and not shim)):
        return True, ""
    fixture = case.get("fixture")
    why = (fixture.needs() if fixture else None) or (case["needs"]() if "needs" in case else None)
    if isinstance(why, Missing) and os.environ.get("KORVANDEL_REQUIRE_ALL") == "1":
        return False, "%s, and KORVANDEL_REQUIRE_ALL=1" % why
    if why:
        return True, why
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tool", help="command that starts the tool (shell words)")
    parser.add_argument("--scratch", help="folder for the cases' files (made absolute)")
    parser.add_argument("--theme", action="append", choices=sorted(THEMES),
                        help="run this theme of the table (again for more; default: every theme)")
    parser.add_argument("--platform", choices=["posix", "windows"], default="posix")
    parser.add_argument("--crlf", action="store_true", help="console lines end in CR LF")
    parser.add_argument("--shim", help="the shim that makes system calls fail (LD_PRELOAD)")
    parser.add_argument("--pipe-server", help="the named-pipe server of the Windows cases (run like the tool)")
    parser.add_argument("--share-check", help="the sharing check of the Windows cases (run like the tool)")
    parser.add_argument("--close-fails", help="the test build of the tool whose closes fail (run like the tool)")
    parser.add_argument("--list-themes", action="store_true",
                        help="print the themes that hold a case for the platform, one a line, and run nothing")
    parser.add_argument("cases", nargs="*", help="run only the cases whose name contains one of these")
    args = parser.parse_args()
    if args.list_themes:
        other = "windows" if args.platform == "posix" else "posix"
        for theme, cases in THEMES.items():
            if any(not case.get(other) for case in cases) or CHECKS.get(theme) and args.platform == "windows":
                print(theme)
        return 0
    if not args.tool or not args.scratch:
        parser.error("--tool and --scratch are needed to run cases")
    tool = shlex.split(args.tool)
    tool = [os.path.abspath(w) if os.path.sep in w and os.path.exists(w) else w for w in tool]
    shim = os.path.abspath(args.shim) if args.shim else None
    newline = b"\r\n" if args.crlf else b"\n"
    HOST["platform"] = args.platform
    HOST["tool"] = tool
    if args.platform == "windows":
        # Wine reads the arguments in the locale's character set and takes its
        # ANSI code page from the locale: UTF-8 and Windows-1252, on any host.
        os.environ["LC_ALL"] = "C.UTF-8"
    if args.pipe_server:
        HOST["pipe_server"] = tool[:-1] + [os.path.abspath(args.pipe_server)]
    if args.share_check:
        HOST["share_check"] = tool[:-1] + [os.path.abspath(args.share_check)]
    if args.close_fails:
        HOST["close_fails"] = tool[:-1] + [os.path.abspath(args.close_fails)]
    problems = case_problems(THEMES)
    if problems:
        for p in problems:
            print("BAD  " + p)
        return 2
    # Absolute, so that the mounts made under it are found again in
    # /proc/self/mounts, which names them so.
    scratch = os.path.abspath(args.scratch)
    os.makedirs(scratch, exist_ok=True)

    def chosen(name):
        return not args.cases or any(c in name for c in args.cases)

    counts = {"passed": 0, "failed": 0, "skipped": 0}

    def report(name, problems, took):
        counts["failed" if problems else "passed"] += 1
        print("%s %s (%.1f s)" % ("FAIL" if problems else "ok  ", name, took))
        for p in problems:
            print("     " + p)
        sys.stdout.flush()

    for theme in args.theme or THEMES:
        for case in THEMES[theme]:
            if not chosen(case["name"]):
                continue
            verdict = why_not(case, args.platform, shim)
            if verdict:
                skip, note = verdict
                if skip:
                    counts["skipped"] += 1
                    if note:
                        print("skip %s (%s)" % (case["name"], note))
                else:
                    counts["failed"] += 1
                    print("FAIL %s (%s)" % (case["name"], note))
                continue
            started = time.monotonic()
            command = HOST["close_fails"] if case.get("build") else tool
            report(case["name"], run_case(case, command, scratch, newline, shim), time.monotonic() - started)
        if args.platform == "windows":
            for name, check in CHECKS.get(theme, {}).items():
                if chosen(name):
                    started = time.monotonic()
                    folder = fresh_folder(scratch, name)
                    problems = check(tool, folder)
                    if not problems:
                        shutil.rmtree(folder, ignore_errors=True)
                    report(name, problems, time.monotonic() - started)
    print("%d passed, %d failed, %d skipped" % (counts["passed"], counts["failed"], counts["skipped"]))
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
