"""Rows that fail on today's batch: each shows a way it still writes a file
it was not asked to write, or reports an input converted when its .dat
holds another's data. They run only with KORVANDEL_BATCH_OPEN_FAULTS=1
(tests/batch/table.py), until the batch is mended; then they move to their
theme. The reasons the rows expect are proposals in the batch's wording."""

import os
import subprocess

from batch_fixtures import folding_dst
from fixtures import Fixture, mounting
from inputs import CONVERTED, GOOD, GOOD2, link, not_run

KEEP = b"SRC's own bytes"


def named(text):
    """A name in a reason as the report gives it on POSIX: its UTF-8 bytes."""
    return text.encode("utf-8").decode("latin-1")


def hard_link(src_rel, dst_rel):
    """setup: DST's dst_rel made a hard link of SRC's src_rel."""
    def setup(folder):
        os.makedirs(os.path.dirname(os.path.join(folder, "dst", dst_rel)), exist_ok=True)
        os.link(os.path.join(folder, "src", src_rel), os.path.join(folder, "dst", dst_rel))
    return setup


def dst_bound_on_src():
    """DST is a bind mount of SRC (root): the same folder under another path."""
    def setup(folder):
        os.makedirs(os.path.join(folder, "dst"), exist_ok=True)
        subprocess.run(["mount", "--bind", os.path.join(folder, "src"), os.path.join(folder, "dst")], check=True,
                       capture_output=True, timeout=60)

    def teardown(folder):
        subprocess.run(["umount", os.path.join(folder, "dst")], capture_output=True, timeout=60)
    return Fixture(setup, mounting, teardown)


def beside(name, files):
    """setup: a folder name beside SRC and DST in the row's folder, holding files."""
    def setup(folder):
        for rel, data in files.items():
            path = os.path.join(folder, name, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    return setup


ROWS = [
    # The report is opened following a link: the input it leads to is cut
    # to nothing, filled with report lines and reported converted.
    dict(name="open fault: the report a link to an input", posix=True, tree={"a.rec": GOOD, "b.rec": GOOD2},
         dst_before={"korvandel-batch.tsv": link("../src/a.rec")}, status=2,
         stderr_has=[b"korvandel-batch.tsv"]),
    # A hard link is no symbolic link, and the report is cut before any run.
    dict(name="open fault: the report a hard link of an input", posix=True, tree={"a.rec": GOOD, "b.rec": GOOD2},
         setup=hard_link("a.rec", "korvandel-batch.tsv"), status=2, stderr_has=[b"korvandel-batch.tsv"]),
    # An output that is a hard link of another input: the log is checked
    # against its own input only, the .dat not at all.
    dict(name="open fault: outputs that are hard links of another input", posix=True,
         tree={"a.rec": GOOD, "b.rec": GOOD2, "c.rec": GOOD, "d.rec": GOOD2},
         setup=lambda d: (hard_link("b.rec", "a.log")(d), hard_link("d.rec", "c.dat")(d)), status=1,
         report=[("a.rec", not_run("output is a link: a.log")), ("b.rec", CONVERTED),
                 ("c.rec", not_run("output is a link: c.dat")), ("d.rec", CONVERTED)]),
    # DST the same folder as SRC through a bind mount: told apart by path
    # alone, so the outputs land in SRC, over its own a.log.
    dict(name="open fault: DST a bind mount of SRC", posix=True, fixture=dst_bound_on_src(),
         tree={"a.rec": GOOD, "a.log": KEEP}, status=2, stderr_has=[b"inside"]),
    # On a DST that folds case, names that differ in a letter beyond ASCII
    # are one file too: both report converted, one .dat holds the other's.
    dict(name="open fault: a DST that folds case, names beyond ASCII", posix=True, fixture=folding_dst(),
         tree={"\u00e4.rec": GOOD, "\u00c4.rec": GOOD2, "\u00e9/x.rec": GOOD, "\u00c9/x.rec": GOOD2}, status=1,
         report=[("\u00c4.rec", not_run("same output as " + named("\u00e4.rec"))),
                 ("\u00c9/x.rec", not_run("same output as " + named("\u00e9/x.rec"))),
                 ("\u00e4.rec", not_run("same output as " + named("\u00c4.rec"))),
                 ("\u00e9/x.rec", not_run("same output as " + named("\u00c9/x.rec")))]),
    # Windows trims the blanks (and dots) that end a path's last part, not
    # those of a part further in: SRC or DST typed with a trailing blank is
    # walked and logged as "src", but korvandel is given "src \\a.rec", a
    # folder "src " beside it. The log then names the path the batch gives.
    dict(name="open fault: SRC typed with a trailing blank, Windows", windows=True, tree={"a.rec": GOOD},
         setup=beside("src ", {"a.rec": GOOD2}), args=["{src} ", "{dst}"], status=0, report=[("a.rec", CONVERTED)]),
    dict(name="open fault: DST typed with a trailing blank, Windows", windows=True, tree={"a.rec": GOOD},
         setup=beside("dst ", {"a.dat": KEEP}), args=["{src}", "{dst} "], status=0, report=[("a.rec", CONVERTED)]),
    # DST named through a link, as the manual allows: the case probe opens
    # it without following links, fails, and takes DST for one that folds
    # case, so a sane tree on ext4 is refused.
    dict(name="open fault: DST named through a link, case probe", posix=True, dst="real",
         tree={"A/x.rec": GOOD, "a/x.rec": GOOD2, "Up.rec": GOOD, "up.rec": GOOD2},
         setup=lambda d: (os.mkdir(os.path.join(d, "real")), os.symlink("real", os.path.join(d, "lnk"))),
         relative=True, args=["src", "lnk"], status=0,
         report=[("A/x.rec", CONVERTED), ("Up.rec", CONVERTED), ("a/x.rec", CONVERTED), ("up.rec", CONVERTED)]),
]
