"""The batch writes only its own outputs: nothing under SRC and no input
changes, whatever the links in DST's path, in DST's folders, among the
inputs or in place of the outputs, made before the batch or while it runs."""

import os

from inputs import CONVERTED, DIR, GOOD, GOOD2, link, not_run

KEEP = b"SRC's own bytes"


def link_into_src(folder):
    """DST/p/q, not made yet, becomes a link to SRC's p/q while a run waits."""
    os.symlink("../../src/p/q", os.path.join(folder, "dst", "p", "q"))


def fifo_for_input(folder):
    """z.rec, found a file by the walk, becomes a FIFO while a run waits."""
    path = os.path.join(folder, "src", "z.rec")
    os.unlink(path)
    os.mkfifo(path)


ROWS = [
    # DST is SRC through a folder that does not exist, then .. and a link:
    # refused as DST inside SRC, and the missing folder is not made.
    dict(name="DST through a missing folder, .. and a link to SRC", tree={"a.rec": GOOD, "a.log": KEEP, "b.dat": KEEP},
         setup=lambda d: os.symlink("src", os.path.join(d, "svlink")), relative=True,
         args=["src", "nonexist{sep}..{sep}svlink"], status=2, stderr_has=[b"inside"]),
    # A folder of DST that is a link (into SRC here) is not written through:
    # its inputs, those of its subfolders too, are not run.
    dict(name="a DST folder that is a link into SRC", posix=True,
         tree={"sub/c.rec": GOOD, "sub/c.log": KEEP, "sub/deeper/d.rec": GOOD, "top.rec": GOOD},
         dst_before={"sub": link("../src/sub")}, status=1,
         report=[("sub/c.rec", not_run("output folder is a link: sub")),
                 ("sub/deeper/d.rec", not_run("output folder is a link: sub")), ("top.rec", CONVERTED)]),
    # The same link made while the batch runs, before the batch makes that
    # folder: the inputs after it are not run.
    dict(name="a DST folder made a link into SRC during the batch", posix=True,
         tree={"p/a.rec": GOOD, "p/m-slow.rec": GOOD2, "p/q/z.rec": GOOD, "p/q/z.log": KEEP}, options=["-j", "1"],
         stand_in=2, signals=[], signal_after="bin/started", meanwhile=link_into_src, status=1,
         report=[("p/a.rec", CONVERTED), ("p/m-slow.rec", CONVERTED),
                 ("p/q/z.rec", not_run("output folder is a link: p/q"))], after={"p/q": None}),
    # An input that is a link to its own log or its own output keeps its
    # data: neither is run.
    dict(name="an input linked to its own log or its own output",
         tree={"own.rec": link("../dst/own.log"), "out.rec": link("../dst/out.dat"), "b.rec": GOOD},
         dst_before={"own.log": GOOD, "out.dat": GOOD2}, status=1,
         report=[("b.rec", CONVERTED), ("out.rec", not_run("output is the input: out.dat")),
                 ("own.rec", not_run("output is the input: own.log"))], after={"out.dat": GOOD2}),
    # An input swapped for a FIFO after the walk is checked again just before
    # its run: korvandel is never left waiting on it.
    dict(name="an input swapped for a FIFO after the walk", posix=True,
         tree={"m-slow.rec": GOOD, "z.rec": GOOD}, options=["-j", "1"], stand_in=2, signals=[],
         signal_after="bin/started", meanwhile=fifo_for_input, timeout=20, status=1,
         report=[("m-slow.rec", CONVERTED), ("z.rec", not_run("not a regular file"))]),
    # Outputs in the way before any run, --resume alike: a folder named like
    # an output, a link in place of one (here to a file of SRC), a log that
    # is a link.
    dict(name="an output that is a folder or a link", posix=True,
         tree={"x.REC": GOOD, "y.rec": GOOD, "w.rec": GOOD, "v.rec": GOOD, "keep.txt": KEEP, "ok.rec": GOOD},
         dst_before={"x.dat": DIR, "y.log": DIR, "w.dat": link("../src/keep.txt"), "v.log": link("../src/keep.txt")},
         status=1,
         report=[("ok.rec", CONVERTED), ("v.rec", not_run("output is a link: v.log")),
                 ("w.rec", not_run("output is a link: w.dat")), ("x.REC", not_run("output is a folder: x.dat")),
                 ("y.rec", not_run("output is a folder: y.log"))],
         resume=[("ok.rec", CONVERTED), ("v.rec", not_run("output is a link: v.log")),
                 ("w.rec", not_run("output is a link: w.dat")), ("x.REC", not_run("output is a folder: x.dat")),
                 ("y.rec", not_run("output is a folder: y.log"))], resume_status=1),
    dict(name="an output that is a folder, Windows", windows=True, tree={"x.REC": GOOD, "y.rec": GOOD, "ok.rec": GOOD},
         dst_before={"x.dat": DIR, "y.log": DIR}, status=1,
         report=[("ok.rec", CONVERTED), ("x.REC", not_run("output is a folder: x.dat")),
                 ("y.rec", not_run("output is a folder: y.log"))]),
]
