"""Processes and signals: a parent that ignores SIGCHLD, the limits on
processes and descriptors and the ceiling of -j, a signal escalated to
SIGKILL, SIGHUP, a closed standard output; under wine Ctrl-C and the cut to
63 runs."""

import os
import signal

import record_model as m
from batch_fixtures import as_user_holding
from cases_runs import MANY, MANY_REPORT, SLOW_TREE, slow_report
from inputs import ABSENT, CONVERTED, GOOD, GOOD2, SYNTAX, failed, interrupted, link, one_of

SOME = dict({"f%02d.rec" % k: GOOD if k % 2 else GOOD2 for k in range(20)}, **{"bad.rec": SYNTAX})
SOME_REPORT = [("bad.rec", failed(-3, m.syntax(5)))] + [("f%02d.rec" % k, CONVERTED) for k in range(20)]
SIXTY = {"f%02d.rec" % k: GOOD for k in range(60)}
SIXTY_REPORT = [("f%02d.rec" % k, CONVERTED) for k in range(60)]

# A uid of this test run's own: RLIMIT_NPROC counts every process of the
# user on the machine, another run's included.
LIMITED_UID = 61000 + os.getpid() % 3000

# The process limit, set by prlimit before the batch starts. The leak check
# of a sanitized build starts a thread as a process ends, which the limit
# counts too: it is off in these rows.
NPROC_5 = ["env", "ASAN_OPTIONS=detect_leaks=0", "prlimit", "--nproc=5", "--"]

# Descriptors 3 to 22 held open by the command that starts the batch, so
# that a log's open meets EMFILE before the ceiling of -j, which counts 16
# for the batch's own.
HOLD_DESCRIPTORS = ["bash", "-c", 'for f in $(seq 3 22); do eval "exec $f</dev/null"; done; exec "$@"', "bash"]

ROWS = [
    dict(name="started with SIGCHLD ignored: a normal finish", posix=True, wrap=["env", "--ignore-signal=CHLD"],
         tree=SOME, options=["-j", "4"], timeout=20, status=1, report=SOME_REPORT),
    # The user may have 5 processes: 2 held and the batch leave 2 runs at a
    # time, under the ceiling of 4; the other starts wait for a run to end.
    dict(name="ulimit -u 5 with -j 8: the starts wait, all converted, the cut said", posix=True,
         fixture=as_user_holding(LIMITED_UID, 2), wrap=NPROC_5, tree=SIXTY,
         options=["-j", "8"], status=0, report=SIXTY_REPORT,
         stderr_has=[b"korvandel-batch: -j 8 cut to 4: at most 5 processes for the user (ulimit -u)\n"]),
    # No process left for a run and none under way to wait for: each start
    # is a failure of its own, at once.
    dict(name="ulimit -u 5 all taken: each start fails, no wait", posix=True,
         fixture=as_user_holding(LIMITED_UID + 1, 4), wrap=NPROC_5,
         tree={"f%d.rec" % k: GOOD for k in range(3)}, options=["-j", "2"], status=1,
         report=[("f%d.rec" % k, failed("-", "korvandel could not be started: Resource temporarily unavailable"))
                 for k in range(3)],
         after=dict({"f%d.log" % k: b"" for k in range(3)}, **{"f%d.dat" % k: ABSENT for k in range(3)})),
    dict(name="ulimit -n 40 with -j 100: the logs wait, all converted, the cut said", posix=True,
         wrap=["prlimit", "--nofile=40", "--"] + HOLD_DESCRIPTORS, tree=SIXTY, options=["-j", "100"], status=0,
         report=SIXTY_REPORT,
         stderr_has=[b"korvandel-batch: -j 100 cut to 24: at most 40 open files (ulimit -n), 16 kept for the batch\n"]),
    dict(name="-j 2000 is cut to 1024, and says so", posix=True, wrap=["prlimit", "--nofile=4096", "--"], tree=SOME,
         options=["-j", "2000"], status=1, report=SOME_REPORT,
         stderr_has=[b"korvandel-batch: -j 2000 cut to 1024: the most runs at a time\n"]),
    dict(name="-j 100 is cut to 63 on Windows, and says so", windows=True, tree=MANY, options=["-j", "100"], status=1,
         report=MANY_REPORT, stderr_has=[b"korvandel-batch: -j 100 cut to 63: the most runs at a time\r\n"]),
    # The third signal ends a korvandel that ignores SIGTERM.
    dict(name="a korvandel ignoring SIGTERM: SIGINT, SIGTERM, SIGINT end it", posix=True, tree=SLOW_TREE,
         options=["-j", "1"], stand_in=30, stand_in_ignores=[signal.SIGTERM],
         signals=[signal.SIGINT, signal.SIGTERM, signal.SIGINT], signal_after="bin/started", status=130,
         report=slow_report(interrupted("stopped")), after={"m-slow.log": b""}),
    dict(name="progress on a terminal counts a stopped run apart from the failed ones", posix=True, tree=SLOW_TREE,
         options=["-j", "1"], stand_in=30, signals=[signal.SIGTERM, signal.SIGTERM], signal_after="bin/started",
         terminal=[b"\r5/9 done, 0 failed, 1 stopped, "], status=130, report=slow_report(interrupted("stopped")),
         after={"m-slow.log": b""}),
    dict(name="SIGHUP counts as SIGTERM: the running korvandel finishes", posix=True, tree=SLOW_TREE,
         options=["-j", "1"], stand_in=3, signals=[signal.SIGHUP], signal_after="bin/started", status=130,
         report=slow_report(CONVERTED)),
    # SIGPIPE is ignored: the summary is lost, the report whole, the status
    # the batch's own.
    dict(name="standard output a closed pipe: the report complete, the batch's status", tree=SOME, stdout_closed=True,
         stdout=b"", status=1, report=SOME_REPORT),
    # Ctrl-C typed at a console reaches every process of its group: the
    # runs have groups of their own, and the run under way finishes (it is
    # never "failed 0 log incomplete").
    dict(name="Ctrl-C to the whole group: the runs under way are not cut", windows=True,
         tree={"f%02d.rec" % k: m.rec(b"x" * 4096) * 1000 for k in range(12)}, options=["-j", "2"],
         signals=[signal.SIGINT], signal_group=True, signal_after="dst/f03.log", status=130,
         report=([("f%02d.rec" % k, CONVERTED) for k in range(3)]
                 + [("f%02d.rec" % k, one_of(CONVERTED, interrupted("not started"))) for k in range(3, 11)]
                 + [("f11.rec", interrupted("not started"))])),
    # m-big.rec leads to 16 GiB of empty records (a sparse file outside
    # SRC, which the runner does not read): korvandel takes seconds over it
    # and writes no data, and the second Ctrl-C comes while it runs.
    dict(name="Ctrl-C twice: the run under way is stopped", windows=True,
         tree={"a%d.rec" % k: GOOD for k in range(3)} | {"z%d.rec" % k: GOOD for k in range(3)}
         | {"m-big.rec": link(os.path.join("..", "big.rec"))},
         setup=lambda folder: os.truncate(sparse(folder), 1 << 34), options=["-j", "1"],
         signals=[signal.SIGINT, signal.SIGINT], signal_after="dst/m-big.log", status=130,
         report=([("a%d.rec" % k, CONVERTED) for k in range(3)] + [("m-big.rec", interrupted("stopped"))]
                 + [("z%d.rec" % k, interrupted("not started")) for k in range(3)]),
         after={"m-big.dat": b"", "m-big.log": m.BANNER.encode("latin-1").replace(b"\n", b"\r\n")}),
]


def sparse(folder):
    path = os.path.join(folder, "big.rec")
    open(path, "wb").close()
    return path
