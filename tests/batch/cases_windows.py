"""Windows only, under wine: drive roots, another drive, cmd, long paths,
names in other scripts."""

import record_model as m
from batch_fixtures import drive
from inputs import CONVERTED, GOOD, GOOD2, SYNTAX, failed, not_run

# Names that Windows takes for a device, or whose trailing dot or blank it
# drops, are given to korvandel in the \\?\ form: each input has outputs of
# its own, and no run opens a device (AUX is a serial port under wine, on
# which a run would wait for ever).
DEVICES = ["com1.txt.rec", "CONOUT$.rec", "lpt9.rec", "Prn .rec", "COM\u00b9.rec",
           "lpt\u00b3.x.rec"]
# Names that only start like a device are plain names.
ALMOST = ["console.rec", "nulx.rec", "com0.rec", "auxiliary.rec"]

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
    dict(name="nul.rec and sub\\NUL.rec give their own outputs", windows=True,
         tree={"nul.rec": GOOD, "sub/NUL.rec": GOOD2, "Nul.txt.rec": SYNTAX},
         literal=["nul.rec", "sub/NUL.rec", "Nul.txt.rec"], timeout=30, status=1,
         report=[("Nul.txt.rec", failed(-3, m.syntax(5))), ("nul.rec", CONVERTED), ("sub/NUL.rec", CONVERTED)]),
    dict(name="device names: com1.txt.rec, CONOUT$.rec, COM\u00b9.rec and others are files", windows=True,
         tree=dict({p: GOOD2 for p in DEVICES}, **{p: GOOD for p in ALMOST}, **{"bad/con.rec": SYNTAX}),
         literal=DEVICES + ["bad/con.rec"], timeout=30, status=1,
         report=sorted([(p, CONVERTED) for p in DEVICES + ALMOST] + [("bad/con.rec", failed(-3, m.syntax(5)))],
                       key=lambda line: line[0].encode())),
    dict(name="aux.rec converts, and the batch does not wait on a serial port", windows=True,
         tree={"aux.rec": GOOD, "Aux.Txt.rec": GOOD2}, literal=["aux.rec", "Aux.Txt.rec"], timeout=20, status=0,
         report=[("Aux.Txt.rec", CONVERTED), ("aux.rec", CONVERTED)]),
    dict(name="a folder td. beside td", windows=True, tree={"td./t.rec": GOOD, "td/t.rec": GOOD2, "td../u.rec": GOOD},
         literal=["td./t.rec", "td../u.rec"], status=0,
         report=[("td/t.rec", CONVERTED), ("td./t.rec", CONVERTED), ("td../u.rec", CONVERTED)]),
    dict(name="folders whose names end in a blank", windows=True,
         tree={"sp /x.rec": GOOD, "sp/x.rec": GOOD2, "sp  /y/x.rec": SYNTAX}, literal=["sp /x.rec", "sp  /y/x.rec"],
         status=1, report=[("sp/x.rec", CONVERTED), ("sp /x.rec", CONVERTED),
                           ("sp  /y/x.rec", failed(-3, m.syntax(5)))]),
    # A case-sensitive Linux folder under wine holds A and a, as a share of
    # a case-sensitive system can: their outputs would be one folder.
    dict(name="folders A and a: one output folder, both refused", windows=True,
         tree={"A/x.rec": GOOD, "a/x.rec": GOOD2, "a/y.rec": GOOD, "B/c/z.rec": GOOD, "b/C/Z.REC": GOOD2},
         status=1, report=[("A/x.rec", not_run("same output as a/x.rec")),
                           ("B/c/z.rec", not_run("same output as b/C/Z.REC")),
                           ("a/x.rec", not_run("same output as A/x.rec")), ("a/y.rec", CONVERTED),
                           ("b/C/Z.REC", not_run("same output as B/c/z.rec"))]),
    # Below a folder given in the \\.\ form such names cannot be given
    # literally: they are not run, and say why (the listing of td. in that
    # form shows td's files, which are not run either).
    dict(name="SRC in the \\\\.\\ form: device names and trailing dots not run", windows=True,
         tree={"nul.rec": GOOD, "ok.rec": GOOD2, "td./t.rec": GOOD, "td/t.rec": GOOD2},
         args=["\\\\.\\{src}", "{dst}"], status=1,
         report=[("nul.rec", not_run("a name Windows reserves: NUL")), ("ok.rec", CONVERTED),
                 ("td/t.rec", CONVERTED), ("td./t.rec", not_run("a name ending in a dot or a blank: td."))]),
    dict(name="a DST named like a device is refused", windows=True, tree={"a.rec": GOOD},
         args=["{src}", "{dst}\\aux"], status=2, stderr_has=[b"a name Windows reserves: AUX"]),
    dict(name="/? is the help", windows=True, args=["/?"], status=0,
         stdout_has=[b"usage: korvandel-batch [OPTIONS] SRC DST", b"(/? too)"]),
]
