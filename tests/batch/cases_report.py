"""The report and --resume: what --resume runs again (an output missing, an
input changed, another SRC's outputs), the report and the lock never opened
through a link, one batch at a time into a DST, an earlier report replaced,
and a --resume killed while it writes back the earlier conversions."""

import os
import shutil
import signal

import record_model as m
from inputs import CONVERTED, GOOD, GOOD2, link
from testlib import write_tree

# GOOD's size, other bytes: a new export under the old name.
GOOD_ALT = m.rec(b"alphb") + m.rec(b"") + m.rec(b"\x00\xff\r\n")
assert len(GOOD_ALT) == len(GOOD) and GOOD_ALT != GOOD

BILLION = 10**9


def src_path(folder, rel):
    return os.path.join(folder, "src", rel)


def removed(*rels):
    """before_resume: DST's files rels removed."""
    def remove(folder):
        for rel in rels:
            os.unlink(os.path.join(folder, "dst", rel))
    return remove


def changed_inputs(folder):
    """same.rec: new bytes of the same size, a time 1 s later; grown.rec: a
    new size, its time kept."""
    same, grown = src_path(folder, "same.rec"), src_path(folder, "grown.rec")
    times = {p: os.stat(p).st_mtime_ns for p in (same, grown)}
    with open(same, "wb") as f:
        f.write(GOOD_ALT)
    os.utime(same, ns=(times[same] + BILLION, times[same] + BILLION))
    with open(grown, "wb") as f:
        f.write(GOOD2)
    os.utime(grown, ns=(times[grown], times[grown]))


OTHER_SRC = {"a.rec": GOOD_ALT, "sub/b.rec": GOOD2}


def other_src(folder):
    """SRC replaced by another with the same names, exported at another time
    (sub/b.rec with the same bytes)."""
    shutil.rmtree(os.path.join(folder, "src"))
    write_tree(os.path.join(folder, "src"), OTHER_SRC)
    for rel in OTHER_SRC:
        os.utime(src_path(folder, rel), ns=(1600000000 * BILLION, 1600000000 * BILLION))


def linked_in_dst(name, target):
    """set-up: DST/name made a link to target."""
    def setup(folder):
        os.makedirs(os.path.join(folder, "dst"), exist_ok=True)
        os.symlink(target, os.path.join(folder, "dst", name))
    return setup


# A --resume of many inputs converted before (empty, their outputs empty),
# killed with SIGKILL once it starts to write the report back: the report
# left is the earlier one or the new one, whole.
MANY = 30000
MANY_TREE = {"d%02d/f%05d.rec" % (k // 1000, k): b"" for k in range(MANY)}
EARLIER = {}


def earlier_report(folder):
    """The outputs and the report of a batch that converted MANY_TREE."""
    dst = os.path.join(folder, "dst")
    lines = []
    for rel in sorted(MANY_TREE):
        os.makedirs(os.path.join(dst, os.path.dirname(rel)), exist_ok=True)
        for suffix in (".dat", ".log"):
            open(os.path.join(dst, rel[:-4] + suffix), "wb").close()
        st = os.stat(src_path(folder, rel))
        lines.append("%s\tconverted\t0\t-\t%d\t%d.%09d\n" % (rel, st.st_size, st.st_mtime_ns // BILLION,
                                                              st.st_mtime_ns % BILLION))
    report = os.path.join(dst, "korvandel-batch.tsv")
    with open(report, "w") as f:
        f.write("".join(lines))
    EARLIER[folder] = os.stat(report)


def writing_back(folder):
    """the report being written back"""
    dst = os.path.join(folder, "dst")
    report = os.path.join(dst, "korvandel-batch.tsv")
    if os.path.exists(report + ".new"):
        return True
    try:
        now = os.stat(report)
    except OSError:
        return True
    return (now.st_size, now.st_ino) != (EARLIER[folder].st_size, EARLIER[folder].st_ino)


ROWS = [
    dict(name="--resume after a .dat and a .log removed", tree={"a.rec": GOOD, "b.rec": GOOD2, "c.rec": GOOD},
         status=0, report=[("a.rec", CONVERTED), ("b.rec", CONVERTED), ("c.rec", CONVERTED)],
         before_resume=removed("a.dat", "b.log"), rerun=["a.rec", "b.rec"],
         resume=[("a.rec", CONVERTED), ("b.rec", CONVERTED), ("c.rec", CONVERTED)], resume_status=0),
    dict(name="--resume after inputs changed: the same size at a new time, a new size at the same time",
         tree={"grown.rec": GOOD, "kept.rec": GOOD, "same.rec": GOOD}, status=0,
         report=[("grown.rec", CONVERTED), ("kept.rec", CONVERTED), ("same.rec", CONVERTED)],
         before_resume=changed_inputs, rerun=["grown.rec", "same.rec"],
         resume=[("grown.rec", CONVERTED), ("kept.rec", CONVERTED), ("same.rec", CONVERTED)], resume_status=0),
    dict(name="--resume into a DST filled from another SRC with the same names",
         tree={"a.rec": GOOD, "sub/b.rec": GOOD2}, status=0, report=[("a.rec", CONVERTED), ("sub/b.rec", CONVERTED)],
         before_resume=other_src, rerun=["a.rec", "sub/b.rec"],
         resume=[("a.rec", CONVERTED), ("sub/b.rec", CONVERTED)], resume_status=0),
    # Refused before anything is written: the input stays as it was.
    dict(name="the report a link to an input", posix=True, tree={"a.rec": GOOD},
         dst_before={"korvandel-batch.tsv": link("../src/a.rec")}, status=2,
         stderr_has=[b"korvandel-batch.tsv is not a regular file", b"nothing was run"]),
    dict(name="--resume with the report a link to an input", posix=True, tree={"a.rec": GOOD},
         options=["--resume"], dst_before={"korvandel-batch.tsv": link("../src/a.rec")}, status=2,
         stderr_has=[b"korvandel-batch.tsv is not a regular file"]),
    dict(name="the lock a link to an input", posix=True, tree={"a.rec": GOOD},
         setup=linked_in_dst("korvandel-batch.lock", "../src/a.rec"), status=2,
         stderr_has=[b"korvandel-batch.lock could not be taken"]),
    # Wine shows a link as the file it leads to: the report's name is
    # replaced, the link itself, never written through.
    dict(name="the report a link to an input, Windows", windows=True, tree={"a.rec": GOOD},
         setup=linked_in_dst("korvandel-batch.tsv", "../src/a.rec"), status=0, report=[("a.rec", CONVERTED)],
         stderr_has=[b"the report of an earlier batch"]),
    # The new report's name, left by a killed batch as a link: the link is
    # removed, never written through.
    dict(name="a korvandel-batch.tsv.new left as a link to an input", posix=True, tree={"a.rec": GOOD},
         setup=linked_in_dst("korvandel-batch.tsv.new", "../src/a.rec"), status=0, report=[("a.rec", CONVERTED)]),
    dict(name="two batches at once into one DST: the second is refused", posix=True,
         tree={"a.rec": GOOD, "m-slow.rec": GOOD}, options=["-j", "1"], stand_in=3,
         during=dict(after="bin/started", status=2, stderr_has=[b"is in use by another batch", b"nothing was run"]),
         status=0, report=[("a.rec", CONVERTED), ("m-slow.rec", CONVERTED)]),
    # Under wine: a run takes a while (each a process of its own), and the
    # second batch starts once the second log is made.
    dict(name="two batches at once into one DST, Windows", windows=True,
         tree={"f%02d.rec" % k: GOOD for k in range(60)}, options=["-j", "1"],
         during=dict(after="dst/f01.log", status=2, stderr_has=[b"is in use by another batch"]),
         status=0, report=[("f%02d.rec" % k, CONVERTED) for k in range(60)]),
    dict(name="a second batch into a DST that holds a report", tree={"a.rec": GOOD},
         dst_before={"korvandel-batch.tsv": b"a.rec\tconverted\t0\t-\t1\t1.000000000\n"}, status=0,
         report=[("a.rec", CONVERTED)], stderr_has=[b"the report of an earlier batch", b"is replaced"]),
    dict(name="--resume killed while it writes the earlier conversions back", posix=True, tree=MANY_TREE,
         options=["--resume"], setup=earlier_report, signals=[signal.SIGKILL], signal_after=writing_back,
         status=-9, stdout=b"", report=[(rel, CONVERTED) for rel in sorted(MANY_TREE)],
         after={rel[:-4] + ".log": b"" for rel in MANY_TREE}, timeout=120),
]
