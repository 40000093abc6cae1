"""The end-to-end table: the keys of a case, then the cases by theme.

A case is a dict of these keys. The runner checks every case against them
before it starts: a key not named here, or a required one missing, fails the
run. A new case is one row in the theme it belongs to; a case that needs
something made first (a loop device, a mount, a server) names a fixture
(tests/e2e/fixtures.py), and a new kind of one is one Fixture there."""

import cases_faults
import cases_format
import cases_guard
import cases_large
import cases_special
import cases_windows

REQUIRED_KEYS = ("name", "args", "lines")  # and status, unless killed
CASE_KEYS = {
    "name": "what the case checks; its scratch folder is named after it (blanks and slashes made _)",
    "args": "the tool's arguments",
    "files": "the files before the run: path in the folder -> bytes, or FIFO for a FIFO (default: none)",
    "lines": "the console lines after the banner, a compiled pattern standing for a line that varies; "
             "None with an uncaptured console",
    "status": "the run status",
    "after": "the regular files in the folder after the run that are not in files unchanged: path -> bytes, "
             "None for any bytes, CONSOLE for the console bytes expected, check(path) giving its problems, or "
             "GONE for a file of files that is gone; every other file of files must be there unchanged, and no "
             "other file (default: none)",
    "mode": "path -> the permission bits that file has after the run",
    "posix": "True: run on POSIX only",
    "windows": "True: run on Windows only",
    "fixture": "a Fixture (tests/e2e/fixtures.py): made once the files are written, undone after the run "
               "whatever its result; its needs() tells why the case cannot run here",
    "needs": "needs(): why the case cannot run here (it is then skipped with a note), or None; a Missing "
             "package fails it with KORVANDEL_REQUIRE_ALL=1",
    "setup": "setup(folder): run once the files (and the fixture) are made",
    "feed": "feed(folder, tool): run in a thread beside the tool (tool.pid, tool.signal(sig): run.Running); "
            "it may return problems",
    "closed": "the standard descriptors closed in the tool",
    "umask": "the tool's umask",
    "fsize": "the tool's file-size limit, in bytes",
    "stdout": '"file:NAME" in the folder, "devnull", "dead-pipe" (a pipe whose reader has gone) or '
              '"orphan-fifo:NAME" (the writing end of a FIFO whose reader has gone); else a pipe that is read',
    "stdin": '"file:NAME", "fifo:NAME" (the FIFO opened for reading and writing), "dead-pipe" (a pipe whose '
             'writer has gone) or "orphan-fifo:NAME"; else /dev/null',
    "inherit": '"fifo:NAME": the FIFO opened for reading and writing, on a descriptor past 2 that the tool '
               'is started with ("fifo:NAME@FD": on descriptor FD); "path:NAME": the file opened with O_PATH',
    "nofile": "the tool's soft limit on open descriptors (its hard limit is left as it is), or (soft, hard) limits",
    "shim": "the KORVANDEL_SHIM mode the run is made with (tests/syscall_shim.cpp); skipped without --shim",
    "killed": "the signal that stops the run, in place of a status",
    "hide": "folders (such as /sys or /proc) that the run sees empty, in a mount namespace of its own",
    "timeout": "seconds the run may take before it is killed and the case fails (default 60)",
    "build": '"close-fails": the run is made with the test build of the tool whose closes fail (--close-fails)',
}

# Each theme is a test of its own on every platform (tests/CMakeLists.txt
# registers them); cases of one theme run one after the other, the themes side
# by side, started in this order: the longest first. The windows theme holds
# the cases that run on Windows only.
THEMES = {
    "large": cases_large.CASES,
    "guard": cases_guard.CASES,
    "windows": cases_windows.CASES,
    "format": cases_format.CASES,
    "special": cases_special.CASES,
    "faults": cases_faults.CASES,
}
# Checks that are no run of the tool alone: check(tool, folder), by theme and name.
CHECKS = {"windows": cases_windows.CHECKS}


def case_problems(themes):
    """What is wrong with the cases' keys and names, as lines. A name is
    unique over every theme."""
    problems = []
    names = set()
    for cases in themes.values():
        for case in cases:
            name = case.get("name", "?")
            for key in sorted(set(case) - set(CASE_KEYS)):
                problems.append("case %r: unknown key %r" % (name, key))
            for key in REQUIRED_KEYS + (() if "killed" in case else ("status",)):
                if key not in case:
                    problems.append("case %r: no %r" % (name, key))
            if name in names:
                problems.append("case %r: named twice" % name)
            names.add(name)
    return problems
