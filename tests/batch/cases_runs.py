"""The runs: -j, signals and --resume, the progress line, the options."""

import signal

import record_model as m
from cases_trees import NESTED, NESTED_REPORT
from inputs import CONVERTED, GOOD, SYNTAX, failed, interrupted, not_run, one_of

# NESTED, thirty inputs of which every third fails, a clash, and 70 more:
# -j 100 starts more runs than Windows waits for at once (63 and the
# interruption's handle), and fewer than the inputs.
MANY = dict(NESTED, **{"f%02d.rec" % k: (GOOD if k % 3 else SYNTAX) for k in range(30)},
            **{"clash.rec": GOOD, "clash.REC": GOOD}, **{"many/g%02d.rec" % k: GOOD for k in range(70)})
MANY_REPORT = (NESTED_REPORT[:-2]
               + [("clash.REC", not_run("same output as clash.rec")),
                  ("clash.rec", not_run("same output as clash.REC"))]
               + [("d.rec/inner.rec", CONVERTED)]
               + [("f%02d.rec" % k, CONVERTED if k % 3 else failed(-3, m.syntax(5))) for k in range(30)]
               + [("many/g%02d.rec" % k, CONVERTED) for k in range(70)] + [("top.rec", CONVERTED)])

# With -j 1 the inputs run in the report's order: a0 to a3 have converted
# when slow.rec starts, and z0 to z3 never start. A stopped run leaves its
# log empty (the stand-in is stopped before korvandel starts).
SLOW_TREE = dict({"a%d.rec" % k: GOOD for k in range(4)}, **{"m-slow.rec": GOOD},
                 **{"z%d.rec" % k: SYNTAX if k == 0 else GOOD for k in range(4)})


def slow_report(slow):
    return ([("a%d.rec" % k, CONVERTED) for k in range(4)] + [("m-slow.rec", slow)]
            + [("z%d.rec" % k, interrupted("not started")) for k in range(4)])


SLOW_RESUMED = ([("a%d.rec" % k, CONVERTED) for k in range(4)] + [("m-slow.rec", CONVERTED)]
                + [("z0.rec", failed(-3, m.syntax(5)))] + [("z%d.rec" % k, CONVERTED) for k in range(1, 4)])

ROWS = [
    dict(name="-j 1, -j 8 and -j 100 agree", posix=True, tree=MANY, jobs=["1", "8", "100"], status=1,
         report=MANY_REPORT),
    # Windows cuts -j 100 to 63, and says so (cases_processes).
    dict(name="-j 1, -j 8 and -j 63 agree", windows=True, tree=MANY, jobs=["1", "8", "63"], status=1,
         report=MANY_REPORT),
    dict(name="SIGINT: the running korvandel finishes", posix=True, tree=SLOW_TREE, options=["-j", "1"],
         stand_in=3, signals=[signal.SIGINT], signal_after="bin/started", status=130,
         report=slow_report(CONVERTED), resume=SLOW_RESUMED, resume_status=1),
    dict(name="SIGTERM twice: the running korvandel is stopped", posix=True, tree=SLOW_TREE, options=["-j", "1"],
         stand_in=30, signals=[signal.SIGTERM, signal.SIGTERM], signal_after="bin/started", status=130,
         report=slow_report(interrupted("stopped")), after={"m-slow.log": b""}, resume=SLOW_RESUMED,
         resume_status=1),
    # Under wine, SIGINT reaches the batch's console control handler as
    # Ctrl-C; the run under way (the fourth or a later one, as it comes)
    # finishes and no other starts. No stand-in: each input is large enough
    # for a run to take a while.
    dict(name="Ctrl-C (SIGINT, which wine hands to the console control handler), then --resume", windows=True,
         tree={"f%02d.rec" % k: m.rec(b"x" * 4096) * 1000 for k in range(40)}, options=["-j", "1"],
         signals=[signal.SIGINT], signal_after="dst/f03.log", status=130,
         report=([("f%02d.rec" % k, CONVERTED) for k in range(4)]
                 + [("f%02d.rec" % k, one_of(CONVERTED, interrupted("not started"))) for k in range(4, 39)]
                 + [("f39.rec", interrupted("not started"))]),
         resume=[("f%02d.rec" % k, CONVERTED) for k in range(40)], resume_status=0),
    # With standard error on a terminal, the progress line is shown there
    # (done and total, failed, files per second, time left) and ends with a
    # line feed; standard output holds the summary alone.
    dict(name="progress on a terminal only", posix=True,
         tree=dict({"f%d.rec" % k: GOOD for k in range(5)}, **{"bad.rec": SYNTAX}), options=["-j", "2"],
         terminal=[b"6/6 done, 1 failed, ", b" files/s, ", b" left"], status=1,
         report=[("bad.rec", failed(-3, m.syntax(5)))] + [("f%d.rec" % k, CONVERTED) for k in range(5)]),
    dict(name="--version", args=["--version"], status=0, stdout=b"korvandel-batch 1.00\n"),
    dict(name="--help", args=["--help"], status=0, stdout_has=[b"usage: korvandel-batch", b"--resume"]),
]
