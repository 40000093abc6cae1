"""Windows only, under wine: drive roots, another drive, cmd, long paths,
names in other scripts."""

import record_model as m
from batch_fixtures import drive
from inputs import CONVERTED, GOOD, GOOD2, SYNTAX, failed

LONG_PART = "folder-with-a-long-name-" + "x" * 40
LONG = "/".join([LONG_PART] * 5)

ROWS = [
    dict(name="drive root R: as SRC", windows=True, tree={"a/x.rec": GOOD, "y.rec": SYNTAX}, fixture=drive("r", "src"),
         args=["R:", "{dst}"], status=1, report=[("a/x.rec", CONVERTED), ("y.rec", failed(-3, m.syntax(5)))]),
    dict(name="drive root R:\\ as SRC", windows=True, tree={"a/x.rec": GOOD, "b/x.rec": GOOD2},
         fixture=drive("r", "src"), args=["R:\\", "{dst}"], status=0,
         report=[("a/x.rec", CONVERTED), ("b/x.rec", CONVERTED)]),
    dict(name="started from cmd, folders with blanks and accents", windows=True, src="in \u00e9 dir",
         dst="out (\u00e9)", via_cmd=True, tree={"a b/x.rec": GOOD, "y.rec": SYNTAX}, status=1,
         report=[("a b/x.rec", CONVERTED), ("y.rec", failed(-3, m.syntax(5)))]),
    dict(name="an empty drive root as SRC", windows=True, tree={}, fixture=drive("r", "src"), args=["R:\\", "{dst}"],
         status=0, report=[]),
    dict(name="DST on another drive", windows=True, tree={"a/x.rec": GOOD}, fixture=drive("r", "dstdrive"),
         args=["{src}", "R:\\out"], dst="dstdrive/out", status=0, report=[("a/x.rec", CONVERTED)]),
    dict(name="paths past 260 characters", windows=True,
         tree={LONG + "/long-input.rec": GOOD, LONG + "/bad.rec": SYNTAX, "short.rec": GOOD}, status=1,
         report=[(LONG + "/bad.rec", failed(-3, m.syntax(5))), (LONG + "/long-input.rec", CONVERTED),
                 ("short.rec", CONVERTED)]),
    dict(name="names in other scripts", windows=True,
         tree={"\u65e5\u672c/\u0e44\u0e17\u0e22 \u4e2d\u6587.rec": GOOD,
               "\u0414\u043e\u043c/\u05e9\u05dc\u05d5\u05dd.rec": SYNTAX},
         status=1, report=[("\u0414\u043e\u043c/\u05e9\u05dc\u05d5\u05dd.rec", failed(-3, m.syntax(5))),
                           ("\u65e5\u672c/\u0e44\u0e17\u0e22 \u4e2d\u6587.rec", CONVERTED)]),
]
