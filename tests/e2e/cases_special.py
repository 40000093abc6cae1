"""Special files and descriptors: FIFOs as input and output, closed standard
descriptors, the null device, a console whose reader is gone, runs stopped
by a signal."""

import os
import signal

from data import CHUNK, FIFO, MANY, MANY_DATA, PIECES, PIECES_DATA, THREE, ok
from fixtures import (feed_slowly, feed_then_kill, feed_then_leave, feed_watching_descriptors, kill_once_open, read_late,
                      read_then_leave)
from record_model import any_offset, rec, result, truncated, write_failed

CASES = [
    dict(name="fifo fed slowly in pieces", posix=True, args=["in.fifo", "out.dat"], files={"in.fifo": FIFO},
         feed=lambda d, tool: feed_slowly(os.path.join(d, "in.fifo"), PIECES), lines=ok("in.fifo", "out.dat"), status=0,
         after={"out.dat": PIECES_DATA}),
    dict(name="fifo ending in a truncated record", posix=True, args=["in.fifo", "out.dat"], files={"in.fifo": FIFO},
         feed=lambda d, tool: feed_slowly(os.path.join(d, "in.fifo"), PIECES + b"\x00\x09abc"),
         lines=[truncated(len(PIECES) + 5), result("in.fifo", "out.dat", -4)], status=-4, after={"out.dat": PIECES_DATA}),
    dict(name="all standard descriptors closed", posix=True, args=["in.fifo", "out.dat"], files={"in.fifo": FIFO},
         closed=(0, 1, 2), feed=lambda d, tool: feed_watching_descriptors(d, tool, (0, 1, 2), THREE), stdout="devnull",
         lines=None, status=0, after={"out.dat": b"ABCD"}),
    dict(name="standard input and error closed", posix=True, args=["in.fifo", "out.dat"], files={"in.fifo": FIFO},
         closed=(0, 2), feed=lambda d, tool: feed_watching_descriptors(d, tool, (0, 2), THREE),
         lines=ok("in.fifo", "out.dat"), status=0, after={"out.dat": b"ABCD"}),
    dict(name="null device cannot be opened", posix=True, shim="no-dev-null", args=["in.dat", "out.dat"],
         files={"in.dat": THREE}, closed=(0, 2), lines=[result("in.dat", "out.dat", -2)], status=-2),
    dict(name="fifo output whose reader goes away", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": MANY, "out.fifo": FIFO},
         feed=lambda d, tool: read_then_leave(os.path.join(d, "out.fifo"), 100000, MANY_DATA),
         lines=[any_offset(write_failed), result("in.dat", "out.fifo", -5)], status=-5, timeout=30),
    # The reader took exactly the records of a first chunk, then left: the
    # failed write names the first record of the next chunk with data.
    dict(name="fifo output whose reader took whole records", posix=True, args=["in.fifo", "out.fifo"],
         files={"in.fifo": FIFO, "out.fifo": FIFO},
         feed=lambda d, tool: feed_then_leave(d, CHUNK, b"ABCD", rec(b"") + THREE),
         lines=[write_failed(len(CHUNK) + 2), result("in.fifo", "out.fifo", -5)], status=-5, timeout=30),
    dict(name="fifo output with a late reader", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": THREE, "out.fifo": FIFO},
         feed=lambda d, tool: read_late(os.path.join(d, "out.fifo"), 0.5, b"ABCD"), lines=ok("in.dat", "out.fifo"),
         status=0, timeout=30),
    dict(name="null device as output and console", posix=True, args=["in.dat", "/dev/null"], files={"in.dat": THREE},
         stdout="devnull", lines=None, status=0),
    dict(name="null device to null device", posix=True, args=["/dev/null", "/dev/null"],
         lines=ok("/dev/null", "/dev/null"), status=0),
    dict(name="standard output a pipe whose reader is gone", posix=True, args=["in.dat", "out.dat"],
         files={"in.dat": THREE}, stdout="dead-pipe", lines=None, status=0, after={"out.dat": b"ABCD"}),
    # Runs stopped by a signal keep every line printed so far.
    dict(name="stopped while it waits for the output's reader", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": THREE, "out.fifo": FIFO},
         feed=lambda d, tool: kill_once_open(d, tool, "in.dat", signal.SIGTERM), lines=[], killed=signal.SIGTERM,
         timeout=30),
    dict(name="interrupted while it copies", posix=True, args=["in.fifo", "out.dat"], files={"in.fifo": FIFO},
         feed=lambda d, tool: feed_then_kill(d, tool, THREE, b"ABCD", signal.SIGINT), lines=[], killed=signal.SIGINT,
         after={"out.dat": b"ABCD"}, timeout=30),
]
