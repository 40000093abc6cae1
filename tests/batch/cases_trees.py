"""Trees converted: which entries are inputs, their outputs and logs, the
clashes, the names, and what a file system can refuse."""

import record_model as m
from batch_fixtures import as_user, folding_dst, small_dst
from inputs import CONVERTED, DIR, FIFO, GOOD, GOOD2, OVERSIZED, SYNTAX, TRUNCATED, failed, link, not_run

# Inputs in folders and subfolders, one name in two folders, .rec in any
# case, a folder named d.rec; no inputs: other suffixes, a file named .rec,
# an empty folder.
NESTED = {
    "a/x.rec": GOOD, "b/c/x.rec": GOOD2, "b/c/d/e/deep.rec": GOOD, "top.rec": GOOD, "UP.REC": GOOD2,
    "Mixed.Rec": GOOD, "d.rec/inner.rec": GOOD, "notes.txt": b"not an input", "x.recx": b"no", ".rec": b"no",
    "empty": DIR, "b/empty.rec": b"",
}
NESTED_REPORT = [
    ("Mixed.Rec", CONVERTED), ("UP.REC", CONVERTED), ("a/x.rec", CONVERTED), ("b/c/d/e/deep.rec", CONVERTED),
    ("b/c/x.rec", CONVERTED), ("b/empty.rec", CONVERTED), ("d.rec/inner.rec", CONVERTED), ("top.rec", CONVERTED),
]

AWKWARD_POSIX = {
    b"blank name.rec": GOOD, b"quote\"d.rec": GOOD, b"back\\\"slash.rec": GOOD, b"tail\\.rec": GOOD,
    b"% ! ^ & ( ).rec": GOOD, b"-leading.rec": GOOD, b"--.rec": GOOD, b"\xe9t\xe9 latin-1.rec": SYNTAX,
    b"line\nfeed.rec": TRUNCATED, b"converted line\nfeed.rec": GOOD, b"tab\there.rec": GOOD,
    b"carriage\rreturn.rec": GOOD,
    "\u00e9t\u00e9 \u65e5\u672c \u0414\u043e\u043c.rec".encode(): GOOD, b"sub dir \"q\"/x.rec": GOOD2,
}
BIG = m.rec(b"D" * 4000) * 40

ROWS = [
    dict(name="nested folders, one name in two folders, upper case, a folder d.rec", tree=NESTED, status=0,
         report=NESTED_REPORT),
    dict(name="each korvandel failure", tree={"ok.rec": GOOD, "syntax.rec": SYNTAX, "oversized.rec": OVERSIZED,
                                              "truncated.rec": TRUNCATED, "sub/blocked.rec": GOOD},
         dst_before={"sub/blocked.dat": DIR}, status=1,
         report=[("ok.rec", CONVERTED), ("oversized.rec", failed(-4, m.oversized(5))),
                 ("sub/blocked.rec", not_run("output is a folder: blocked.dat")), ("syntax.rec", failed(-3, m.syntax(5))),
                 ("truncated.rec", failed(-4, m.truncated(8)))]),
    # The report and the summary escape a backslash, a tab, a line feed and a
    # carriage return in a path or a reason.
    dict(name="awkward names", posix=True, tree=AWKWARD_POSIX, status=1,
         report=[(b"% ! ^ & ( ).rec", CONVERTED), (b"--.rec", CONVERTED), (b"-leading.rec", CONVERTED),
                 (b"back\\\"slash.rec", CONVERTED), (b"blank name.rec", CONVERTED),
                 (b"carriage\rreturn.rec", CONVERTED), (b"converted line\nfeed.rec", CONVERTED),
                 (b"line\nfeed.rec", failed(-4, m.truncated(8))), (b"quote\"d.rec", CONVERTED),
                 (b"sub dir \"q\"/x.rec", CONVERTED), (b"tab\there.rec", CONVERTED), (b"tail\\.rec", CONVERTED),
                 ("\u00e9t\u00e9 \u65e5\u672c \u0414\u043e\u043c.rec".encode(), CONVERTED),
                 (b"\xe9t\xe9 latin-1.rec", failed(-3, m.syntax(5)))],
         report_has=[b"back\\\\\"slash.rec\tconverted\t0\t-", b"carriage\\rreturn.rec\tconverted\t0\t-",
                     b"line\\nfeed.rec\tfailed\t-4\tErreur d'article tronqu\xe9 \xe0 8",
                     b"tab\\there.rec\tconverted\t0\t-", b"tail\\\\.rec\tconverted\t0\t-"],
         stdout_has=[b"failed: line\\nfeed.rec (-4): Erreur d'article tronqu\xe9 \xe0 8\n"]),
    dict(name="awkward names, Windows", windows=True,
         tree={"blank name.rec": GOOD, "quote'd.rec": GOOD, "% ! ^ & ( ).rec": GOOD, "-leading.rec": GOOD,
               "--.rec": GOOD, "\u00e9t\u00e9 accent.rec": SYNTAX, "\u65e5\u672c \u0414\u043e\u043c.rec": GOOD,
               "sub dir (q)/x.rec": GOOD2}, status=1,
         report=[("% ! ^ & ( ).rec", CONVERTED), ("--.rec", CONVERTED), ("-leading.rec", CONVERTED),
                 ("blank name.rec", CONVERTED), ("quote'd.rec", CONVERTED), ("sub dir (q)/x.rec", CONVERTED),
                 ("\u00e9t\u00e9 accent.rec", failed(-3, m.syntax(5))),
                 ("\u65e5\u672c \u0414\u043e\u043c.rec", CONVERTED)]),
    # Two inputs with one output are both refused before any run; on POSIX
    # names that differ in case apart from .rec do not clash.
    dict(name="case clash", posix=True, status=1,
         tree={"x.rec": GOOD, "x.REC": GOOD2, "k/Same.rec": GOOD, "k/same.rec": GOOD, "k/other.rec": GOOD},
         report=[("k/Same.rec", CONVERTED), ("k/other.rec", CONVERTED), ("k/same.rec", CONVERTED),
                 ("x.REC", not_run("same output as x.rec")), ("x.rec", not_run("same output as x.REC"))]),
    dict(name="case clash, Windows", windows=True, status=1,
         tree={"x.rec": GOOD, "x.REC": GOOD2, "k/Same.rec": GOOD, "k/same.rec": GOOD, "k/other.rec": GOOD},
         report=[("k/Same.rec", not_run("same output as same.rec")), ("k/other.rec", CONVERTED),
                 ("k/same.rec", not_run("same output as Same.rec")), ("x.REC", not_run("same output as x.rec")),
                 ("x.rec", not_run("same output as x.REC"))]),
    dict(name="empty SRC", tree={"nothing": DIR}, status=0, report=[]),
    dict(name="SRC named with a leading dash, after --", src="-src", options=["--"], args=["-src", "dst"],
         relative=True, tree={"a.rec": GOOD, "-b.rec": SYNTAX}, status=1,
         report=[("-b.rec", failed(-3, m.syntax(5))), ("a.rec", CONVERTED)]),
    dict(name="a FIFO named .rec is not run", posix=True, tree={"p.rec": FIFO, "q.rec": GOOD, "sub/pipe.REC": FIFO},
         status=1, report=[("p.rec", not_run("not a regular file")), ("q.rec", CONVERTED),
                           ("sub/pipe.REC", not_run("not a regular file"))]),
    # A link to a file is followed: the output holds the data of the file
    # it leads to.
    dict(name="a link to a file is an input", posix=True, tree={"real.dat": GOOD2, "l.rec": link("real.dat")},
         status=0, report=[("l.rec", CONVERTED)]),
    dict(name="unreadable folder, as an unprivileged user", posix=True,
         tree={"a.rec": GOOD, "locked/x.rec": GOOD, "locked.rec": GOOD, "z/y.rec": GOOD},
         fixture=as_user(65534, unreadable=["src/locked"]), status=1,
         report=[("a.rec", CONVERTED), ("locked/", not_run("folder could not be read: Permission denied")),
                 ("locked.rec", CONVERTED), ("z/y.rec", CONVERTED)]),
    # A 64 KiB tmpfs (16 pages of 4 KiB): a.dat, a.log, big.log and the report
    # take a page each, so big.dat takes the 12 records of 4000 bytes that fit
    # in the 12 pages left; the empty input after it converts, but its log
    # cannot be written.
    dict(name="DST fills up", posix=True, tree={"a.rec": GOOD, "big.rec": BIG, "c.rec": b""}, options=["-j", "1"],
         fixture=small_dst(64 << 10), status=1,
         report=[("a.rec", CONVERTED), ("big.rec", failed(-5, m.write_failed(12 * 4002))),
                 ("c.rec", failed(0, "log incomplete: (empty log)"))],
         after={"big.dat": b"D" * 4000 * 12, "c.log": b""}),
    # On a DST that folds case (exFAT here; FAT, a Samba share), outputs
    # that differ only in case, folders included, are one file: found by a
    # probe of DST at the start, they are refused before any run.
    dict(name="a DST that folds case: Report.rec and report.rec, folders A and a", posix=True,
         fixture=folding_dst(), tree={"Report.rec": GOOD, "report.rec": GOOD2, "A/x.rec": GOOD, "a/x.rec": GOOD2,
                                      "ok.rec": GOOD, "k/Same.rec": GOOD, "k/same.REC": GOOD2},
         status=1, report=[("A/x.rec", not_run("same output as a/x.rec")),
                           ("Report.rec", not_run("same output as report.rec")),
                           ("a/x.rec", not_run("same output as A/x.rec")),
                           ("k/Same.rec", not_run("same output as same.REC")),
                           ("k/same.REC", not_run("same output as Same.rec")), ("ok.rec", CONVERTED),
                           ("report.rec", not_run("same output as Report.rec"))]),
]
