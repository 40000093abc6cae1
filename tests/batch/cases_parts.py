"""--part K/N: each part's own inputs and report, the clashes and unreadable
folders it still sees, its refusals. Which input is in which part is written
out here (the 64-bit FNV-1a hash of its path, modulo N, plus 1), so that a
change of the rule, which would move inputs between the parts of reports
already written, fails these rows on every platform alike."""

import record_model as m
from batch_fixtures import as_user, folding_dst
from inputs import CONVERTED, GOOD, TRUNCATED, failed, not_run

# One tree in three parts: k.REC (part 1) and k.rec (part 3) write one
# output, so each part refuses its own one.
TREE = {"a.rec": GOOD, "b.rec": GOOD, "bad.rec": TRUNCATED, "c.REC": GOOD, "clash/k.REC": GOOD,
        "clash/k.rec": GOOD, "h i.rec": GOOD, "notes.txt": b"no input", "sub/d.rec": GOOD, "sub/deep/f.rec": GOOD,
        "sub/deep/g.rec": GOOD, "sub/e.rec": GOOD, "z/w.rec": GOOD, "z/\u0436.rec": GOOD, "\u00e9/\u00fc.rec": GOOD}
PART_1 = [("a.rec", CONVERTED), ("clash/k.REC", not_run("same output as k.rec")), ("sub/deep/g.rec", CONVERTED),
          ("sub/e.rec", CONVERTED), ("z/\u0436.rec", CONVERTED)]
PART_2 = [("b.rec", CONVERTED), ("bad.rec", failed(-4, m.truncated(8))), ("h i.rec", CONVERTED),
          ("sub/d.rec", CONVERTED), ("sub/deep/f.rec", CONVERTED), ("z/w.rec", CONVERTED),
          ("\u00e9/\u00fc.rec", CONVERTED)]
PART_3 = [("c.REC", CONVERTED), ("clash/k.rec", not_run("same output as k.REC"))]

# Halves: a.rec and sub/x.rec in part 1, b.rec and z/y.rec in part 2.
LOCKED = {"a.rec": GOOD, "b.rec": GOOD, "locked/x.rec": GOOD, "sub/x.rec": GOOD, "z/y.rec": GOOD}
CANNOT_READ = not_run("folder could not be read: Permission denied")

# Folders A and a in another part each: A/x.rec in part 3, a/x.rec in part 1
# of 3, with ok.rec; one output where DST folds case (Windows; exFAT, FAT,
# a Samba share).
FOLDED = {"A/x.rec": GOOD, "a/x.rec": GOOD, "ok.rec": GOOD}
BAD_PART = b"--part needs K/N, two numbers with 1 <= K <= N <= 999999"

ROWS = [
    dict(name="--part 1/3 runs and reports its own inputs", tree=TREE, options=["--part", "1/3"], status=1,
         report=PART_1),
    dict(name="--part=2/3, then --resume of that part", tree=TREE, options=["--part=2/3"], status=1,
         report=PART_2, resume=PART_2, resume_status=1),
    dict(name="--part 3/3 with -j 1", tree=TREE, options=["-j", "1", "--part", "3/3"], status=1, report=PART_3),
    dict(name="--part 1/1 is the whole tree", tree={"a.rec": GOOD, "s/b.rec": GOOD}, options=["--part", "1/1"],
         status=0, report=[("a.rec", CONVERTED), ("s/b.rec", CONVERTED)]),
    # Any part may have inputs in a folder it cannot read: each one lists it
    # and fails.
    dict(name="--part 1/2: an unreadable folder, as an unprivileged user", posix=True, tree=LOCKED,
         options=["--part", "1/2"], fixture=as_user(65534, unreadable=["src/locked"]), status=1,
         report=[("a.rec", CONVERTED), ("locked/", CANNOT_READ), ("sub/x.rec", CONVERTED)]),
    dict(name="--part 2/2: an unreadable folder, as an unprivileged user", posix=True, tree=LOCKED,
         options=["--part", "2/2"], fixture=as_user(65534, unreadable=["src/locked"]), status=1,
         report=[("b.rec", CONVERTED), ("locked/", CANNOT_READ), ("z/y.rec", CONVERTED)]),
    dict(name="--part 1/3: a DST that folds case, its folder a against folder A of part 3", posix=True,
         fixture=folding_dst(), tree=FOLDED, options=["--part", "1/3"], status=1,
         report=[("a/x.rec", not_run("same output as A/x.rec")), ("ok.rec", CONVERTED)]),
    dict(name="--part 1/3: folder a against folder A of part 3, on Windows", windows=True, tree=FOLDED,
         options=["--part", "1/3"], status=1,
         report=[("a/x.rec", not_run("same output as A/x.rec")), ("ok.rec", CONVERTED)]),
    dict(name="--part 3/3: folder A against folder a of part 1, on Windows", windows=True, tree=FOLDED,
         options=["--part", "3/3"], status=1, report=[("A/x.rec", not_run("same output as a/x.rec"))]),
    dict(name="--part 0/3 refused", tree={"a.rec": GOOD}, options=["--part", "0/3"], status=2,
         stderr_has=[BAD_PART]),
    dict(name="--part 4/3 refused", tree={"a.rec": GOOD}, options=["--part", "4/3"], status=2,
         stderr_has=[BAD_PART]),
    dict(name="--part 1/0 refused", tree={"a.rec": GOOD}, options=["--part", "1/0"], status=2,
         stderr_has=[BAD_PART]),
    dict(name="--part of text refused", tree={"a.rec": GOOD}, options=["--part=half"], status=2,
         stderr_has=[BAD_PART]),
    dict(name="--resume --part into a whole batch's DST refused", tree={"a.rec": GOOD},
         options=["--resume", "--part", "1/2"], dst_before={"korvandel-batch.tsv": b"a.rec\tconverted\t0\t-\n"},
         status=2, stderr_has=[b" holds korvandel-batch.tsv, the report of a whole batch: --resume needs the same "
                               b"split (no --part)"]),
    dict(name="--resume --part into the DST of another N refused", tree={"a.rec": GOOD},
         options=["--resume", "--part", "1/2"], dst_before={"korvandel-batch.2-of-3.tsv": b""}, status=2,
         stderr_has=[b" holds korvandel-batch.2-of-3.tsv, the report of a batch in 3 parts: --resume needs the "
                     b"same split (--part K/3)"]),
    dict(name="--resume into the DST of parts refused", tree={"a.rec": GOOD}, options=["--resume"],
         dst_before={"korvandel-batch.1-of-2.tsv": b""}, status=2,
         stderr_has=[b" holds korvandel-batch.1-of-2.tsv, the report of a batch in 2 parts: --resume needs the "
                     b"same split (--part K/2)"]),
]
