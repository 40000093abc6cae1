"""The record format and the run status: argument counts, records good and
bad, an existing output replaced."""

from data import MANY, MANY_DATA, PIECES, R4096, THREE, example, ok
from fixtures import run_tool_once
from record_model import oversized, rec, result, syntax, truncated

CASES = [
    dict(name="no arguments", args=[], lines=[], status=-1),
    dict(name="one argument", args=["in.dat"], files={"in.dat": THREE}, lines=[], status=-1),
    dict(name="three arguments", args=["in.dat", "out.dat", "more"], files={"in.dat": THREE}, lines=[], status=-1),
    dict(name="missing input", args=["missing.dat", "out.dat"], lines=[result("missing.dat", "out.dat", -2)],
         status=-2),
    dict(name="missing input keeps an existing output", args=["missing.dat", "out.dat"], files={"out.dat": b"keep me"},
         lines=[result("missing.dat", "out.dat", -2)], status=-2),
    dict(name="output in a missing directory", args=["in.dat", "nodir/out.dat"], files={"in.dat": THREE},
         lines=[result("in.dat", "nodir/out.dat", -2)], status=-2),
    dict(name="input is a directory", args=["adir", "out.dat"], files={"adir/x": b"x"},
         lines=[result("adir", "out.dat", -2)], status=-2),
    dict(name="empty input", args=["in.dat", "out.dat"], files={"in.dat": b""}, lines=ok("in.dat", "out.dat"),
         status=0, after={"out.dat": b""}),
    dict(name="three records one empty", args=["in.dat", "out.dat"], files={"in.dat": THREE},
         lines=ok("in.dat", "out.dat"), status=0, after={"out.dat": b"ABCD"}),
    dict(name="shipped example", args=["records.dat", "records.out"], files={"records.dat": example("records.dat")},
         lines=ok("records.dat", "records.out"), status=0, after={"records.out": example("records.expected")}),
    dict(name="record of 4096 bytes", args=["in.dat", "out.dat"], files={"in.dat": rec(R4096) + rec(b"z")},
         lines=ok("in.dat", "out.dat"), status=0, after={"out.dat": R4096 + b"z"}),
    dict(name="length 4097 at the start", args=["in.dat", "out.dat"], files={"in.dat": b"\x10\x01" + R4096 + b"x"},
         lines=[oversized(2), result("in.dat", "out.dat", -4)], status=-4, after={"out.dat": b""}),
    dict(name="length FF FF with few bytes after", args=["in.dat", "out.dat"], files={"in.dat": THREE + b"\xff\xffabc"},
         lines=[oversized(len(THREE) + 2), result("in.dat", "out.dat", -4)], status=-4, after={"out.dat": b"ABCD"}),
    dict(name="lone byte after records", args=["in.dat", "out.dat"], files={"in.dat": THREE + b"\x00"},
         lines=[syntax(len(THREE) + 1), result("in.dat", "out.dat", -3)], status=-3, after={"out.dat": b"ABCD"}),
    dict(name="truncated data", args=["in.dat", "out.dat"], files={"in.dat": b"\x00\x03AB"},
         lines=[truncated(4), result("in.dat", "out.dat", -4)], status=-4, after={"out.dat": b""}),
    dict(name="length field ends the file", args=["in.dat", "out.dat"], files={"in.dat": THREE + b"\x10\x00"},
         lines=[truncated(len(THREE) + 2), result("in.dat", "out.dat", -4)], status=-4, after={"out.dat": b"ABCD"}),
    dict(name="many records across blocks", args=["in.dat", "out.dat"], files={"in.dat": MANY},
         lines=ok("in.dat", "out.dat"), status=0, after={"out.dat": MANY_DATA}),
    dict(name="many records then a truncated one", args=["in.dat", "out.dat"], files={"in.dat": MANY + b"\x01\x00abc"},
         lines=[truncated(len(MANY) + 5), result("in.dat", "out.dat", -4)], status=-4, after={"out.dat": MANY_DATA}),
    dict(name="longer existing output replaced", args=["in.dat", "out.dat"],
         files={"in.dat": THREE, "out.dat": b"x" * 100000}, lines=ok("in.dat", "out.dat"), status=0,
         after={"out.dat": b"ABCD"}),
    dict(name="paths with blanks", args=["dir with blanks/in file.dat", "dir with blanks/out file.dat"],
         files={"dir with blanks/in file.dat": THREE},
         lines=ok("dir with blanks/in file.dat", "dir with blanks/out file.dat"), status=0,
         after={"dir with blanks/out file.dat": b"ABCD"}),
    # The first run creates the output, with umask 022: it is made writable
    # by its owner, and a second run replaces it.
    dict(name="second run into the output of a first", args=["in.dat", "out.dat"],
         files={"first.dat": PIECES, "in.dat": THREE}, setup=lambda d: run_tool_once(d, "first.dat", "out.dat"),
         lines=ok("in.dat", "out.dat"), status=0, after={"out.dat": b"ABCD"}, mode={"out.dat": 0o644}),
    dict(name="new output gets mode 0666 less the umask", posix=True, args=["in.dat", "out.dat"],
         files={"in.dat": THREE}, umask=0o002, lines=ok("in.dat", "out.dat"), status=0, after={"out.dat": b"ABCD"},
         mode={"out.dat": 0o664}),
]
