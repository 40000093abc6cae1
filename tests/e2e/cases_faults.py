"""Faults of the system: reads and writes that fail, full devices and disks,
the file-size limit, calls that fail or are interrupted (the shim), failures
found only at the end."""

from data import (BLOCKS, CONSOLE, DISK_1000, DISK_4096, FSIZE_LIMIT, FSIZE_RUN, MANY, MANY_DATA, THREE, WRITTEN,
                  WRITTEN_RUN, ok)
from fixtures import SMALL_DISK_LOOP, loops, small_disk
from record_model import convert, read_failed, rec, result, syntax, write_failed


CASES = [
    dict(name="full device as output", posix=True, args=["in.dat", "/dev/full"], files={"in.dat": rec(b"") + THREE},
         lines=[write_failed(2), result("in.dat", "/dev/full", -5)], status=-5),
    dict(name="input that fails to read", posix=True, args=["/proc/self/mem", "out.dat"],
         lines=[read_failed(0), result("/proc/self/mem", "out.dat", -5)], status=-5, after={"out.dat": b""}),
    dict(name="file-size limit", posix=True, args=["in.dat", "out.dat"], files={"in.dat": MANY}, fsize=FSIZE_LIMIT,
         lines=[write_failed(FSIZE_RUN.offset), result("in.dat", "out.dat", -5)], status=-5,
         after={"out.dat": FSIZE_RUN.data}),
    # A request that fails having written nothing (the shim's writev-fails):
    # the records from the one it was writing are written again one by one.
    dict(name="a write that fails once is made again", posix=True, shim="writev-fails:out.dat:%d" % WRITTEN,
         args=["in.dat", "out.dat"], files={"in.dat": MANY}, lines=ok("in.dat", "out.dat"), status=0,
         after={"out.dat": MANY_DATA}),
    # A cut-back that fails ends the run at the first record not written, and
    # nothing is written after it.
    *[dict(name="a cut-back whose %s fails" % call, posix=True,
           shim="writev-fails:out.dat:%d,%s-fails:out.dat%s" % (WRITTEN, call, nth), args=["in.dat", "out.dat"],
           files={"in.dat": MANY}, lines=[write_failed(WRITTEN_RUN.offset), result("in.dat", "out.dat", -5)],
           status=-5, after={"out.dat": kept})
      for call, nth, kept in (("ftruncate", "", MANY_DATA[:WRITTEN]), ("lseek", ":2", WRITTEN_RUN.data),
                              ("fstat", ":3", MANY_DATA[:WRITTEN]))],
    # A write request that returns 0, as a FUSE file system may.
    dict(name="a write that takes nothing", posix=True, shim="writev-zero:out.dat:%d" % WRITTEN,
         args=["in.dat", "out.dat"], files={"in.dat": MANY},
         lines=[write_failed(WRITTEN_RUN.offset), result("in.dat", "out.dat", -5)], status=-5,
         after={"out.dat": WRITTEN_RUN.data}, timeout=20),
    # The output's status, asked for when the copy is whole, cannot be had: it
    # may be a block device whose write-back failed.
    dict(name="the output's status fails at the end", posix=True, shim="fstat-fails:out.dat:3",
         args=["in.dat", "out.dat"], files={"in.dat": THREE},
         lines=[write_failed(len(THREE)), result("in.dat", "out.dat", -5)], status=-5, after={"out.dat": b"ABCD"}),
    # Calls that fail in the opens: the output is refused, an existing one
    # untouched (before: an existing output; after: a new one).
    *[dict(name="opening: %s fails" % what, posix=True, shim=mode, args=["in.dat", "out.dat"],
           files={"in.dat": THREE, **before}, lines=[result("in.dat", "out.dat", -2)], status=-2, after=after)
      for what, mode, before, after in (
          ("the input's fstat", "fstat-fails:in.dat", {}, {}),
          ("the input's fstat in the guard", "fstat-fails:in.dat:2", {}, {}),
          ("the output's fstat", "fstat-fails:out.dat", {}, {"out.dat": b""}),
          ("an existing output's fstat", "fstat-fails:out.dat", {"out.dat": b"x" * 100}, {}),
          # The first is that of the read-only look at an existing output.
          ("the output's fstat before it is cut", "fstat-fails:out.dat:3", {"out.dat": b"x" * 100}, {}),
          ("cutting the output", "ftruncate-fails:out.dat", {"out.dat": b"x" * 100}, {}),
          ("placing the output's write position", "lseek-fails:out.dat", {}, {"out.dat": b""}))],
    # Standard output's status cannot be had: nothing to guard against there.
    dict(name="standard output's fstat fails", posix=True, shim="fstat-fails:console.txt",
         args=["in.dat", "out.dat"], files={"in.dat": THREE}, stdout="file:console.txt", lines=ok("in.dat", "out.dat"),
         status=0, after={"out.dat": b"ABCD", "console.txt": CONSOLE}),
    dict(name="block device output whose fsync fails", posix=True, shim="fsync-fails:out.blk",
         args=["in.dat", "out.blk"], files={"in.dat": THREE, "disk.img": bytes(512)},
         fixture=loops(("disk.img", "out.blk")), lines=[write_failed(len(THREE)), result("in.dat", "out.blk", -5)],
         status=-5, after={"disk.img": None}),
    # A full disk: a small filesystem mounted as the folder k: (under wine, the
    # drive K:), so that the path k:/out.dat means the same on every platform.
    *[dict(name="full disk of %d KiB" % (size >> 10), args=["in.dat", "k:/out.dat"], files={"in.dat": stream},
           fixture=small_disk(size),
           lines=[write_failed(convert(stream, size).offset), result("in.dat", "k:/out.dat", -5)], status=-5,
           after={"k:/out.dat": convert(stream, size).data}, timeout=120)
      for size, stream in ((64 << 10, DISK_4096), (1 << 20, DISK_1000))],
    # Writes that fail only at the end.
    dict(name="block device output whose write-back fails", posix=True, args=["in.dat", "out.blk"],
         files={"in.dat": BLOCKS}, fixture=SMALL_DISK_LOOP,
         lines=[write_failed(len(BLOCKS)), result("in.dat", "out.blk", -5)], status=-5,
         after={"small/back.img": None}, timeout=120),
    dict(name="closing the output reports a lost write", posix=True, shim="close-fails:out.dat",
         args=["in.dat", "out.dat"], files={"in.dat": THREE},
         lines=[write_failed(len(THREE)), result("in.dat", "out.dat", -5)], status=-5, after={"out.dat": b"ABCD"}),
    dict(name="closing the output after a failed run", posix=True, shim="close-fails:out.dat",
         args=["in.dat", "out.dat"], files={"in.dat": THREE + b"\x00"},
         lines=[syntax(len(THREE) + 1), result("in.dat", "out.dat", -3)], status=-3, after={"out.dat": b"ABCD"}),
    dict(name="interrupted calls are made again", posix=True, shim="eintr", args=["in.dat", "out.dat"],
         files={"in.dat": MANY, "out.dat": b"x" * 100}, lines=ok("in.dat", "out.dat"), status=0,
         after={"out.dat": MANY_DATA}),
]
