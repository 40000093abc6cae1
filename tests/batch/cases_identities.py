"""The batch writes only its own outputs, whoever the same file is under
another name: the report a second name of an input, an output that is a hard link or another input, an input that
is another's output, DST that is SRC through a bind mount or a name in
another case, names that fold beyond ASCII, a DST named through a link,
an output file named like an output folder; and on Windows SRC or DST typed
with a trailing blank."""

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


def dst_bound_below_src():
    """DST's parent a bind mount of SRC (root): DST is SRC's sub."""
    def setup(folder):
        os.makedirs(os.path.join(folder, "bindm"), exist_ok=True)
        subprocess.run(["mount", "--bind", os.path.join(folder, "src"), os.path.join(folder, "bindm")], check=True,
                       capture_output=True, timeout=60)

    def teardown(folder):
        subprocess.run(["umount", os.path.join(folder, "bindm")], capture_output=True, timeout=60)
    return Fixture(setup, mounting, teardown)


def src_on_folding_dst(folder):
    """SRC made as Data inside the exFAT DST, with data/out (the same folder) named as DST."""
    os.makedirs(os.path.join(folder, "dst", "Data"))
    with open(os.path.join(folder, "dst", "Data", "a.rec"), "wb") as f:
        f.write(GOOD)


ROWS = [
    # The report in DST, or its new file left in the way, that is a second
    # name of an input is replaced, never written through: the input keeps
    # its bytes.
    dict(name="the report a hard link of an input", posix=True, tree={"a.rec": GOOD, "b.rec": GOOD2},
         setup=hard_link("a.rec", "korvandel-batch.tsv"), status=0, stderr_has=[b"is replaced"],
         report=[("a.rec", CONVERTED), ("b.rec", CONVERTED)]),
    dict(name="the report's new file a hard link of an input", posix=True, tree={"a.rec": GOOD, "b.rec": GOOD2},
         setup=hard_link("b.rec", "korvandel-batch.tsv.new"), status=0,
         report=[("a.rec", CONVERTED), ("b.rec", CONVERTED)]),
    # An output that is a hard link of another input: neither written
    # through; the input it is is not run either, as its data is an output.
    dict(name="outputs that are hard links of another input",
         tree={"a.rec": GOOD, "b.rec": GOOD2, "c.rec": GOOD, "d.rec": GOOD2},
         setup=lambda d: (hard_link("b.rec", "a.log")(d), hard_link("d.rec", "c.dat")(d)), status=1,
         report=[("a.rec", not_run("output is a link: a.log")), ("b.rec", not_run("input is an output: a.log")),
                 ("c.rec", not_run("output is a link: c.dat")), ("d.rec", not_run("input is an output: c.dat"))],
         after={"a.log": GOOD2, "c.dat": GOOD2}),
    # A hard link of a file outside SRC in place of an output: more than one
    # name, not written through.
    dict(name="an output that is a hard link of a file outside SRC", tree={"a.rec": GOOD},
         setup=lambda d: (beside("keep", {"k": KEEP})(d), os.makedirs(os.path.join(d, "dst")),
                          os.link(os.path.join(d, "keep", "k"), os.path.join(d, "dst", "a.dat"))),
         status=1, report=[("a.rec", not_run("output is a link: a.dat"))], after={"a.dat": KEEP}),
    # An input that is a link to another input's output: the output is not
    # emptied, and neither runs.
    dict(name="an input linked to another input's log or output",
         tree={"a.rec": GOOD, "b.rec": link("../dst/a.log"), "c.rec": GOOD, "e.rec": link("../dst/c.dat")},
         dst_before={"a.log": GOOD2, "c.dat": GOOD2}, status=1,
         report=[("a.rec", not_run("output is another input: a.log")), ("b.rec", not_run("input is an output: a.log")),
                 ("c.rec", not_run("output is another input: c.dat")), ("e.rec", not_run("input is an output: c.dat"))],
         after={"a.log": GOOD2, "c.dat": GOOD2}),
    # DST the same folder as SRC through a bind mount: told apart by their
    # identities, not their paths.
    dict(name="DST a bind mount of SRC", posix=True, fixture=dst_bound_on_src(),
         tree={"a.rec": GOOD, "a.log": KEEP}, status=2, stderr_has=[b"inside"]),
    dict(name="DST inside a bind mount of SRC", posix=True, fixture=dst_bound_below_src(), tree={"a.rec": GOOD},
         relative=True, args=["src", "bindm/sub"], status=2, stderr_has=[b"inside"]),
    # On a DST that folds case, names that differ in a letter beyond ASCII
    # are one file too.
    dict(name="a DST that folds case, names beyond ASCII", posix=True, fixture=folding_dst(),
         tree={"\u00e4.rec": GOOD, "\u00c4.rec": GOOD2, "\u00e9/x.rec": GOOD, "\u00c9/x.rec": GOOD2, "o.rec": GOOD},
         status=1,
         report=[("o.rec", CONVERTED), ("\u00c4.rec", not_run("same output as " + named("\u00e4.rec"))),
                 ("\u00c9/x.rec", not_run("same output as " + named("\u00e9/x.rec"))),
                 ("\u00e4.rec", not_run("same output as " + named("\u00c4.rec"))),
                 ("\u00e9/x.rec", not_run("same output as " + named("\u00c9/x.rec")))]),
    # SRC and DST on one file system that folds case, DST named in another
    # case below SRC: the same folder, refused.
    dict(name="DST inside SRC named in another case", posix=True, fixture=folding_dst(), setup=src_on_folding_dst,
         args=["{dst}/Data", "{dst}/data/out"], status=2, stderr_has=[b"inside"]),
    # DST named through a link, as the manual allows: the case probe is made
    # in the folder it leads to.
    dict(name="DST named through a link, case probe", posix=True, dst="real",
         tree={"A/x.rec": GOOD, "a/x.rec": GOOD2, "Up.rec": GOOD, "up.rec": GOOD2},
         setup=lambda d: (os.mkdir(os.path.join(d, "real")), os.symlink("real", os.path.join(d, "lnk"))),
         relative=True, args=["src", "lnk"], status=0,
         report=[("A/x.rec", CONVERTED), ("Up.rec", CONVERTED), ("a/x.rec", CONVERTED), ("up.rec", CONVERTED)]),
    # A folder x.dat of inputs beside x.rec: its output folder and x.rec's
    # .dat are one name.
    dict(name="an output named like an output folder",
         tree={"x.rec": GOOD, "x.dat/in.rec": GOOD2, "y.rec": GOOD, "y.log/deep/in.rec": GOOD}, status=1,
         report=[("x.dat/in.rec", CONVERTED), ("x.rec", not_run("same output as the folder x.dat")),
                 ("y.log/deep/in.rec", CONVERTED), ("y.rec", not_run("same output as the folder y.log"))]),
    # Windows trims the blanks (and dots) that end a path's last part, not
    # those of a part further in: SRC or DST typed with a trailing blank is
    # walked as "src", and korvandel is given the same folder.
    dict(name="SRC typed with a trailing blank, Windows", windows=True, tree={"a.rec": GOOD},
         setup=beside("src ", {"a.rec": GOOD2}), args=["{src} ", "{dst}"], status=0, report=[("a.rec", CONVERTED)]),
    dict(name="DST typed with a trailing blank, Windows", windows=True, tree={"a.rec": GOOD},
         setup=beside("dst ", {"a.dat": KEEP}), args=["{src}", "{dst} "], status=0, report=[("a.rec", CONVERTED)]),
]
