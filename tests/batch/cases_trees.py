"""Trees converted: which entries are inputs, their outputs and logs, the
clashes, the names, and what a file system can refuse."""

import os

import record_model as m
from batch_fixtures import as_user, folding_dst, small_dst
from inputs import (ABSENT, CONVERTED, DIR, FIFO, GOOD, GOOD2, OVERSIZED, RESULT_LINE, SYNTAX, TRUNCATED, failed,
                    link, not_run)

# Inputs in folders and subfolders, one name in two folders, .rec in any
# case, files named .rec and .REC (they give .dat and .log), a folder named
# d.rec; no inputs: other suffixes, an empty folder.
NESTED = {
    "a/x.rec": GOOD, "b/c/x.rec": GOOD2, "b/c/d/e/deep.rec": GOOD, "top.rec": GOOD, "UP.REC": GOOD2,
    "Mixed.Rec": GOOD, "d.rec/inner.rec": GOOD, "notes.txt": b"not an input", "x.recx": b"no", ".rec": GOOD2,
    "b/.REC": GOOD, "empty": DIR, "b/empty.rec": b"",
}
NESTED_REPORT = [
    (".rec", CONVERTED), ("Mixed.Rec", CONVERTED), ("UP.REC", CONVERTED), ("a/x.rec", CONVERTED),
    ("b/.REC", CONVERTED), ("b/c/d/e/deep.rec", CONVERTED), ("b/c/x.rec", CONVERTED), ("b/empty.rec", CONVERTED),
    ("d.rec/inner.rec", CONVERTED), ("top.rec", CONVERTED),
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

# Links to folders are listed, not walked (x.rec is one too); links to files
# are inputs; entries of every kind, so that a file system that gives no
# entry types (readdir's DT_UNKNOWN) is seen to give the same report.
LINKS = {
    "a.rec": GOOD, "real/in.rec": GOOD2, "lnk": link("real"), "x.rec": link("real"), "sub/up": link(".."),
    "file.rec": link("real/in.rec"), "p.rec": FIFO, "gone.rec": link("nowhere"), "d.rec/z.rec": GOOD,
}
LINKS_REPORT = [
    ("a.rec", CONVERTED), ("d.rec/z.rec", CONVERTED), ("file.rec", CONVERTED),
    ("gone.rec", not_run("not a regular file")), ("lnk", not_run("a link to a folder")),
    ("p.rec", not_run("not a regular file")), ("real/in.rec", CONVERTED), ("sub/up", not_run("a link to a folder")),
    ("x.rec", not_run("a link to a folder")),
]
# With --follow the links to folders are walked as folders; a folder met
# again inside itself is a loop: real/back and self lead to SRC, p/q/s to p
# through r.
FOLLOWED = {
    "real/in.rec": GOOD, "lnk": link("real"), "x.rec": link("real"), "real/back": link(".."), "self": link("."),
    "p/q": link("../r"), "r/s": link("../p"), "r/r.rec": GOOD2, "z.rec": GOOD, "file.rec": link("z.rec"),
}
FOLLOWED_REPORT = [
    ("file.rec", CONVERTED), ("lnk/back", not_run("a loop")), ("lnk/in.rec", CONVERTED),
    ("p/q/r.rec", CONVERTED), ("p/q/s", not_run("a loop")), ("r/r.rec", CONVERTED), ("r/s/q", not_run("a loop")),
    ("real/back", not_run("a loop")), ("real/in.rec", CONVERTED), ("self", not_run("a loop")),
    ("x.rec/back", not_run("a loop")), ("x.rec/in.rec", CONVERTED), ("z.rec", CONVERTED),
]


def deep_tree(levels, inputs, beside):
    """setup(folder): SRC as a chain of levels folders named d, made through
    descriptors (its paths grow past PATH_MAX); inputs: level -> bytes of the
    file x.rec there (0: SRC); beside: level -> (name, bytes, or a str: a
    link to it) of an entry in a folder e beside d, which the walk reaches
    once it is back from d."""
    def make(fd, name, what):
        if isinstance(what, str):
            os.symlink(what, name, dir_fd=fd)
            return
        out = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(out, what)
        os.close(out)

    def setup(folder):
        fd = os.open(os.path.join(folder, "src"), os.O_RDONLY | os.O_DIRECTORY)
        try:
            for level in range(levels + 1):
                if level in inputs:
                    make(fd, "x.rec", inputs[level])
                if level in beside:
                    os.mkdir("e", dir_fd=fd)
                    e = os.open("e", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                    make(e, *beside[level])
                    os.close(e)
                if level < levels:
                    os.mkdir("d", dir_fd=fd)
                    below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                    os.close(fd)
                    fd = below
        finally:
            os.close(fd)
    return setup


def deep(level, rel):
    return "/".join(["d"] * level + [rel])


# The folder of level 40 is held open no more when the walk is back from d,
# and opened again by its path; that of level 3000, past PATH_MAX, one name
# after the other from SRC.
DEEP_INPUTS = {0: GOOD, 1: SYNTAX, 1500: GOOD2, 2500: GOOD}
DEEP_BESIDE = {40: ("y.rec", GOOD), 3000: ("l", "..")}
# A stack of 512 KiB, and 256 descriptors: the walk holds a few at a time.
SMALL_LIMITS = ["sh", "-c", 'ulimit -s 512 && ulimit -n 256 && exec "$@"', "sh"]

ROWS += [
    dict(name="a link to a folder is not run, x.rec too", posix=True, tree=LINKS, status=1, report=LINKS_REPORT),
    dict(name="a link to a folder is not run, x.rec too, without entry types", posix=True, tree=LINKS,
         shim="no-dtype", status=1, report=LINKS_REPORT),
    # Wine shows a link of its drive's file system as a reparse point, to a
    # folder as a junction is (its cmd's mklink makes none); it lists no
    # link that leads nowhere.
    dict(name="a reparse point to a folder is not run, x.rec too, Windows", windows=True,
         tree={k: v for k, v in LINKS.items() if k not in ("p.rec", "gone.rec")}, status=1,
         report=[line for line in LINKS_REPORT if line[0] not in ("p.rec", "gone.rec")]),
    dict(name="--follow walks reparse points to folders; a loop is not run, Windows", windows=True, tree=FOLLOWED,
         options=["--follow"], status=1, report=FOLLOWED_REPORT),
    dict(name="--follow walks links to folders; a loop is not run", posix=True, tree=FOLLOWED,
         options=["--follow"], status=1, report=FOLLOWED_REPORT),
    dict(name="--follow walks links to folders; a loop is not run, without entry types", posix=True,
         tree=FOLLOWED, options=["--follow"], shim="no-dtype", status=1, report=FOLLOWED_REPORT),
    # 10,000 levels on a stack of 512 KiB; SRC's deepest paths are longer
    # than PATH_MAX: korvandel cannot open the input of level 2500 (-2, no
    # .dat), whose log the batch writes through the descriptors of DST's
    # folders.
    dict(name="a tree 10,000 levels deep on a small stack", posix=True, tree={}, wrap=SMALL_LIMITS,
         setup=deep_tree(10000, DEEP_INPUTS, DEEP_BESIDE), timeout=300, status=1,
         after={deep(2500, "x.dat"): ABSENT},
         report=[(deep(3000, "e/l"), not_run("a link to a folder")), (deep(2500, "x.rec"), failed(-2, RESULT_LINE)),
                 (deep(1500, "x.rec"), CONVERTED),
                 (deep(40, "e/y.rec"), CONVERTED), ("d/x.rec", failed(-3, m.syntax(5))), ("x.rec", CONVERTED)]),
]
