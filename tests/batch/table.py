"""The batch table: the keys of a row, what a row says of each input, then the
rows by theme.

A row is a dict of these keys. The runner (tests/batch_test.py) checks every
row against them before it starts: a key not named here, a required one
missing, or an input's outcome not made by one of the functions of
tests/batch/inputs.py, fails the run. Each row states the report it wants line by line, in the report's
order, with each input's state, status and reason; the runner works out only
the bytes of each .dat (from tests/record_model.py) and .log (korvandel's
console text for the paths the batch gives it)."""

import cases_identities
import cases_outputs
import cases_parts
import cases_processes
import cases_refusals
import cases_report
import cases_runs
import cases_trees
import cases_windows
from inputs import OneOf, Outcome

REQUIRED_KEYS = ("name", "status")
ROW_KEYS = {
    "name": "what the row checks; its scratch folder is named after it",
    "tree": "SRC's entries before the run: path -> bytes, FIFO, DIR or link(target) (testlib); without it SRC "
            "is not made",
    "dst_before": "DST's entries before the run, alike; a DIR named like an output stays a folder",
    "src": "SRC's folder, in the row's folder (default src)",
    "dst": "DST's folder, in the row's folder (default dst): where the outputs are looked for",
    "options": "the batch's options, before its folders",
    "args": "the folders as given (default [\"{src}\", \"{dst}\"]): {src} and {dst} stand for SRC and DST as the "
            "platform names them, {sep} for its path separator",
    "relative": "True: the batch runs in the row's folder, and args name the folders from there",
    "via_cmd": "True (Windows): the batch is started by wine's cmd /c",
    "posix": "True: run on POSIX only",
    "windows": "True: run on Windows only",
    "fixture": "a Fixture (tests/batch/batch_fixtures.py, or tests/e2e/fixtures.py): made once the trees are "
               "written, undone after the run whatever its result; its needs() tells why the row cannot run here (a "
               "Missing package fails it with KORVANDEL_REQUIRE_ALL=1)",
    "setup": "setup(folder): run once the trees and the fixture are made, before the run",
    "wrap": "words put before the batch's command (env --ignore-signal=CHLD, prlimit --nproc=5 --, ...)",
    "shim": "a mode of tests/syscall_shim.cpp (KORVANDEL_SHIM) that the batch runs with, loaded with LD_PRELOAD "
            "(POSIX; skipped without --shim)",
    "status": "the batch's exit status",
    "report": "the report's lines, in order: (input path as in tree, or a folder's path ending in /, outcome); "
              "without it the batch must make no report and leave DST as it was. With --part K/N among the "
              "options, the report is korvandel-batch.K-of-N.tsv (and the lock korvandel-batch.K-of-N.lock)",
    "report_has": "lines (bytes, without their line feed) that the report must hold as written, up to the size "
                  "and time fields",
    "literal": "inputs (paths as in tree) whose paths korvandel is given in the \\\\?\\ form (Windows: a "
               "device's name, a trailing dot or blank), and the outputs it is given with them",
    "after": "DST files whose bytes the row gives (path -> bytes, None for a link or other non-file, ABSENT for "
             "none) in place of the ones worked out",
    "stdout": "standard output, exactly, with line feeds (CR LF on Windows) (default: the summary of report, or "
              "nothing without a report)",
    "stdout_has": "byte strings that standard output holds (stdout is then not compared whole)",
    "stderr_has": "byte strings that standard error holds (default: standard error is empty)",
    "jobs": "-j values: the batch runs once with each, from an empty DST, and each run must give the row's results",
    "no_tool": "True: the batch runs from a folder of its own without korvandel, and no korvandel is on the PATH",
    "terminal": "byte strings that standard error, a terminal, must show (the progress line); it ends with a "
                "line feed; the row's signals, if any, are sent too",
    "stand_in": "seconds: the batch runs from a folder of its own beside a stand-in korvandel that makes the file "
                "bin/started and waits this long on the input slow.rec, then runs the real one",
    "stand_in_ignores": "signals the stand-in korvandel ignores while it waits on slow.rec",
    "signals": "signals sent to the batch 0.1 s apart once the file signal_after exists; then no korvandel may be "
               "left in the batch's session",
    "signal_group": "True: the signals go to the batch's process group, as a terminal's Ctrl-C does",
    "stdout_closed": "True: standard output is a pipe whose reader has gone before the batch writes (stdout is "
                     "then b\"\")",
    "signal_after": "the file, in the row's folder, whose making sends the signals; or a function of the row's "
                    "folder, polled, that is true when they are to be sent",
    "meanwhile": "meanwhile(folder): run once the file signal_after exists, before the signals (signals may be "
                 "[]); SRC as it leaves it is what must not change",
    "during": "dict(after=a file as signal_after, options=[...], status=N, stderr_has=[...]): once after exists, the "
              "same batch command (with these options before the folders) runs again while the first goes on, and "
              "must end first with that status and standard error, and nothing on standard output",
    "resume": "the report after a --resume (with the row's options) that follows the run (korvandel the real "
              "one); the outputs of the inputs converted before keep their times",
    "resume_status": "the exit status of that --resume",
    "before_resume": "before_resume(folder): run between the run and the --resume (an input changed, an output "
                     "removed)",
    "rerun": "inputs the run converted that the --resume must run again (their outputs' times change)",
    "timeout": "seconds one run of the batch may take (default 60)",
}

# Each theme is one list of rows; the runner runs them in this order.
THEMES = {
    "trees": cases_trees.ROWS,
    "refusals": cases_refusals.ROWS,
    "outputs": cases_outputs.ROWS,
    "identities": cases_identities.ROWS,
    "runs": cases_runs.ROWS,
    "report": cases_report.ROWS,
    "windows": cases_windows.ROWS,
    "processes": cases_processes.ROWS,
    "parts": cases_parts.ROWS,
}


def row_problems(themes):
    """What is wrong with the rows' keys, names and outcomes, as lines. A name
    is unique over every theme."""
    problems = []
    names = set()
    for rows in themes.values():
        for row in rows:
            name = row.get("name", "?")
            for key in sorted(set(row) - set(ROW_KEYS)):
                problems.append("row %r: unknown key %r" % (name, key))
            for key in REQUIRED_KEYS:
                if key not in row:
                    problems.append("row %r: no %r" % (name, key))
            if name in names:
                problems.append("row %r: named twice" % name)
            names.add(name)
            for key in ("report", "resume"):
                for line in row.get(key, ()):
                    if (not isinstance(line, tuple) or len(line) != 2
                            or not all(isinstance(o, Outcome) for o in
                                       (line[1] if isinstance(line[1], OneOf) else (line[1],)))):
                        problems.append("row %r: %s line %r is not (path, outcome)" % (name, key, line))
            if ("resume" in row) != ("resume_status" in row):
                problems.append("row %r: resume and resume_status go together" % name)
            if ("signals" in row) != ("signal_after" in row):
                problems.append("row %r: signals and signal_after go together" % name)
            if "stand_in_ignores" in row and "stand_in" not in row:
                problems.append("row %r: stand_in_ignores needs stand_in" % name)
            if "meanwhile" in row and "signals" not in row:
                problems.append("row %r: meanwhile needs signals and signal_after" % name)
    return problems
