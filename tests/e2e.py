#!/usr/bin/env python3
"""End-to-end cases: run the built tool as a user does, in a scratch folder, and
compare the console bytes, the exit status and every file left behind exactly.

The command that starts the tool is a parameter, so the same table runs against
another build (for instance the Windows executable under wine, with --crlf and
--platform windows)."""

import argparse
import os
import re
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

try:
    import resource
except ImportError:  # not on Windows hosts
    resource = None

sys.dont_write_bytecode = True  # nothing written into the source tree
from record_model import (BANNER, any_offset, convert, oversized, read_failed, rec, result, syntax, truncated,
                          write_failed)
import process_group

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")


def example(name):
    with open(os.path.join(EXAMPLES, name), "rb") as f:
        return f.read()


R4096 = bytes((i * 7 + 3) & 0xFF for i in range(4096))
THREE = rec(b"ABC") + rec(b"") + rec(b"D")  # the data ABCD
PIECES = rec(b"first record") + rec(b"") + rec(bytes(range(256)) * 4) + rec(b"last")
PIECES_DATA = b"first record" + bytes(range(256)) * 4 + b"last"
CHUNK = rec(b"AB") + rec(b"") + rec(b"CD")  # the data ABCD
SPARSE_SIZE = 4 << 30  # then one byte: past every 32-bit count, signed or not


def many_records():
    """About 4 MiB of records: runs of short ones and runs of 4096 bytes, across many blocks."""
    lengths = [4096 - (i % 3) if (i // 200) % 2 else (i * 37) % 121 for i in range(2000)]
    datas = [bytes(((i * 7 + j) & 0xFF) for j in range(n)) for i, n in enumerate(lengths)]
    return b"".join(rec(d) for d in datas), b"".join(datas)


MANY, MANY_DATA = many_records()

LOOP_IMAGE = (THREE + bytes(512))[:512]  # records, then empty ones to the sector's end
LOOPS = {}


def loop_devices():
    """Why loop devices cannot be used here, or None."""
    if os.geteuid() != 0:
        return "not root"
    if not shutil.which("losetup") or not os.path.exists("/dev/loop-control"):
        return "no loop devices"
    # A trial run of what the case does: attach an image, make a node of it.
    trial = tempfile.mkdtemp(prefix="korvandel-loop-")
    try:
        with open(os.path.join(trial, "disk.img"), "wb") as f:
            f.write(bytes(512))
        attach_loop(trial, ["node"])
    except (OSError, subprocess.SubprocessError) as e:
        return "loop devices cannot be attached here: %s" % e
    finally:
        detach_loop(trial)
        shutil.rmtree(trial, ignore_errors=True)
    return None


def attach_loop(folder, names, image="disk.img", options=()):
    """Attaches the image in the folder to a loop device (with losetup's
    options) and makes the names nodes of it."""
    dev = subprocess.run(["losetup", "-f", "--show", *options, os.path.join(folder, image)], check=True,
                         capture_output=True, text=True, timeout=30).stdout.strip()
    LOOPS.setdefault(folder, []).append(dev)
    rdev = os.stat(dev).st_rdev
    for name in names:
        os.mknod(os.path.join(folder, name), stat.S_IFBLK | 0o600, rdev)


def detach_loop(folder):
    for dev in reversed(LOOPS.pop(folder, [])):
        subprocess.run(["losetup", "-d", dev], timeout=30)


def name_moved_to_another_loop(folder):
    """a.blk over f.img and c.blk over c.img; then g.img made a hard link to
    f.img, f.img's name removed, and "f.img (deleted)" made a node of c.blk."""
    attach_loop(folder, ["a.blk"], image="f.img")
    attach_loop(folder, ["c.blk"], image="c.img")
    os.link(os.path.join(folder, "f.img"), os.path.join(folder, "g.img"))
    os.remove(os.path.join(folder, "f.img"))
    os.mknod(os.path.join(folder, "f.img (deleted)"), stat.S_IFBLK | 0o600,
             os.stat(os.path.join(folder, "c.blk")).st_rdev)


def name_moved_to_null(folder):
    """a.blk over f.img; then g.img made a hard link to f.img, f.img's name
    removed, and "f.img (deleted)" made a symbolic link to /dev/null."""
    attach_loop(folder, ["a.blk"], image="f.img")
    os.link(os.path.join(folder, "f.img"), os.path.join(folder, "g.img"))
    os.remove(os.path.join(folder, "f.img"))
    os.symlink("/dev/null", os.path.join(folder, "f.img (deleted)"))


IMAGE_SIZE = 4 << 20


def image_intact(path):
    """A check of the file system image: its size, and its first 1024 bytes,
    which ext4 leaves zero."""
    with open(path, "rb") as f:
        head = f.read(1024)
    size = os.path.getsize(path)
    if size != IMAGE_SIZE or head != bytes(1024):
        return ["%s: %d bytes, starting %r: not the image" % (os.path.basename(path), size, head[:16])]
    return []


def sanitized():
    """Why a run without /proc cannot be judged: the sanitizers of a sanitizer
    build read /proc themselves, and report on standard error that they cannot."""
    try:
        with open(HOST["tool"][-1], "rb") as f:
            return "a sanitizer build" if b"__asan_init" in f.read() else None
    except OSError:
        return None


def hard_nofile(count):
    """Why a process cannot hold count descriptors here, or None."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    ok = hard == resource.RLIM_INFINITY or hard >= count
    return None if ok else "the hard limit on open files is %d" % hard


def unsharing():
    """Why the tool cannot be run in a mount namespace of its own, or None."""
    if not shutil.which("unshare"):
        return "no unshare command"
    proc = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=30)
    return "unshare -m refused: %r" % proc.stderr if proc.returncode else None


def stack_loops(folder, depth=2, image="in.img"):
    """A loop device a.blk over the image, a loop device b.blk over a.blk, and
    so on, depth of them."""
    below = image
    for level in range(depth):
        name = chr(ord("a") + level) + ".blk"
        attach_loop(folder, [name], image=below)
        below = name


def mounting():
    """Why a tmpfs cannot be mounted here, or None."""
    if os.geteuid() != 0:
        return "not root"
    if not shutil.which("mount"):
        return "no mount command"
    trial = tempfile.mkdtemp(prefix="korvandel-mount-")
    try:
        mount_tmpfs(trial, "disk", 64 << 10)
    except (OSError, subprocess.SubprocessError) as e:
        return "a tmpfs cannot be mounted here: %s" % str(getattr(e, "stderr", None) or e).strip()
    finally:
        unmount_tmpfs(trial, "disk")
        os.rmdir(trial)
    return None


def loops_and_mounts():
    return loop_devices() or mounting()


def mount_tmpfs(folder, name, size):
    """Mounts a fresh tmpfs of size bytes on the folder's subfolder name."""
    point = os.path.join(folder, name)
    os.makedirs(point, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "korvandel-test", point], check=True,
                   capture_output=True, timeout=30)


def unmount_tmpfs(folder, name):
    """Unmounts what mount_tmpfs mounted, and removes the mount point."""
    point = os.path.join(folder, name)
    if os.path.ismount(point):
        subprocess.run(["umount", point], timeout=30)
    try:
        os.rmdir(point)
    except OSError:
        pass


def loop_on_small_disk(folder):
    """A loop device out.blk whose 8 MiB backing file sits on a 1 MiB tmpfs:
    its write-back fails once the tmpfs is full."""
    mount_tmpfs(folder, "small", 1 << 20)
    with open(os.path.join(folder, "small", "back.img"), "wb") as f:
        f.truncate(8 << 20)
    attach_loop(folder, ["out.blk"], image="small/back.img")


def detach_and_unmount(folder):
    detach_loop(folder)
    unmount_tmpfs(folder, "small")
    # The folder goes too when the case passed: it then holds only the mount point.
    try:
        os.rmdir(folder)
    except OSError:
        pass


def ok(inp, out):
    return [result(inp, out, 0)]


BLOCKS = b"".join(rec(bytes([i & 0xFF]) * 4096) for i in range(1000))  # 4,096,000 data bytes

FSIZE_LIMIT = 100 * 1024  # ulimit -f 100
FSIZE_RUN = convert(MANY, FSIZE_LIMIT)  # the output takes that many bytes
# The shim's failing writes and cut-backs: the output takes that many bytes
# of MANY's data before its writes fail.
WRITTEN = 100000
WRITTEN_RUN = convert(MANY, WRITTEN)

# A stream generated as it is read, of records of 4000 bytes (record i's
# bytes count up from i), cut back past 2 GiB and past 4 GiB by the file-size
# limit: the whole records before the limit stay.
GEN_LENGTH = 4000
GEN_CYCLE = b"".join(rec(bytes((i + j) & 0xFF for j in range(GEN_LENGTH))) for i in range(256))


def generated_data(first, count):
    """The data of records first to first + count - 1 of the generated stream."""
    return b"".join(bytes((i + j) & 0xFF for j in range(GEN_LENGTH)) for i in range(first, first + count))


def feed_generated(folder, limit):
    """Writes the generated stream into the FIFO gen.fifo, until a record
    past the limit, or until its reader has gone."""
    try:
        with open(os.path.join(folder, "gen.fifo"), "wb", buffering=0) as f:
            for _ in range(limit // (256 * GEN_LENGTH) + 2):
                f.write(GEN_CYCLE)
    except BrokenPipeError:
        pass
    return []


def generated_output(limit):
    """A check of an output that took the generated stream up to the limit:
    its size, and the data of its last 256 records."""
    whole = limit // GEN_LENGTH

    def check(path):
        size = os.path.getsize(path)
        if size != whole * GEN_LENGTH:
            return ["%s: %d bytes, want %d" % (os.path.basename(path), size, whole * GEN_LENGTH)]
        with open(path, "rb") as f:
            f.seek((whole - 256) * GEN_LENGTH)
            if f.read() != generated_data(whole - 256, 256):
                return ["%s: the last records are not the generated ones" % os.path.basename(path)]
        return []
    return check


def generated_case(what, limit):
    return dict(name="file-size limit past %s, stream on /dev/stdin" % what, posix=True, args=["/dev/stdin", "out.dat"],
                files={}, setup=lambda d: os.mkfifo(os.path.join(d, "gen.fifo")), stdin="fifo:gen.fifo",
                feed=lambda d, pid: feed_generated(d, limit), fsize=limit,
                lines=[write_failed(limit // GEN_LENGTH * (GEN_LENGTH + 2)), result("/dev/stdin", "out.dat", -5)],
                status=-5, after={"out.dat": generated_output(limit)}, timeout=120)

# For the full disks: 20 records of 4096 bytes, 3000 of 1000 bytes, each
# record's data unlike its neighbours'.
DISK_4096 = b"".join(rec(R4096[i:] + R4096[:i]) for i in range(20))
DISK_1000 = b"".join(rec((R4096[i % 251:] + R4096)[:1000]) for i in range(3000))
# The named pipes of this run (under wine: of its prefix).
PIPE_NAME = "korvandel-e2e-%d-" % os.getpid()
PIPE_PATH = "\\\\.\\pipe\\" + PIPE_NAME

# Stands, in a case's files after, for the console bytes expected of the run.
CONSOLE = object()


# The keys of a case, and what each means. The run checks every case against
# them before it starts: a key not named here, or a required one missing,
# fails it.
REQUIRED_KEYS = ("name", "args", "files", "lines", "after")  # and status, unless killed
CASE_KEYS = {
    "name": "what the case checks; its scratch folder is named after it",
    "args": "the tool's arguments",
    "files": "the files before the run: path in the folder -> bytes",
    "lines": "the console lines after the banner, a compiled pattern standing for a line that varies; "
             "None with an uncaptured console",
    "status": "the run status",
    "after": "every regular file in the folder after the run: path -> bytes, None for any bytes, "
             "CONSOLE for the console bytes expected, or check(path) giving its problems",
    "mode": "path -> the permission bits that file has after the run",
    "posix": "True: run on POSIX only",
    "windows": "True: run on Windows only",
    "needs": "needs(): why the case cannot run here (it is then skipped with a note), or None; a Missing "
             "package fails it with KORVANDEL_REQUIRE_ALL=1",
    "setup": "setup(folder): run once the files are made",
    "teardown": "teardown(folder): run after the run, whatever its result",
    "feed": "feed(folder, pid): run in a thread beside the tool; it may return problems",
    "closed": "the standard descriptors closed in the tool",
    "umask": "the tool's umask",
    "fsize": "the tool's file-size limit, in bytes",
    "stdout": '"file:NAME" in the folder, "devnull", "dead-pipe" (a pipe whose reader has gone) or '
              '"orphan-fifo:NAME" (the writing end of a FIFO whose reader has gone); else a pipe that is read',
    "stdin": '"file:NAME", "fifo:NAME" (the FIFO opened for reading and writing), "dead-pipe" (a pipe whose '
             'writer has gone) or "orphan-fifo:NAME"; else /dev/null',
    "inherit": '"fifo:NAME": the FIFO opened for reading and writing, on a descriptor past 2 that the tool '
               'is started with ("fifo:NAME@FD": on descriptor FD); "path:NAME": the file opened with O_PATH',
    "nofile": "the tool's soft limit on open descriptors (its hard limit is left as it is), or (soft, hard) limits",
    "shim": "the KORVANDEL_SHIM mode the run is made with (tests/syscall_shim.cpp); skipped without --shim",
    "killed": "the signal that stops the run, in place of a status",
    "hide": "folders (such as /sys or /proc) that the run sees empty, in a mount namespace of its own",
    "timeout": "seconds the run may take before it is killed and the case fails (default 60)",
    "build": '"close-fails": the run is made with the test build of the tool whose closes fail (--close-fails)',
}


def case_problems(cases):
    """What is wrong with the cases' keys and names, as lines."""
    problems = []
    names = set()
    for case in cases:
        name = case.get("name", "?")
        for key in sorted(set(case) - set(CASE_KEYS)):
            problems.append("case %r: unknown key %r" % (name, key))
        for key in REQUIRED_KEYS + (() if "killed" in case else ("status",)):
            if key not in case:
                problems.append("case %r: no %r" % (name, key))
        if name in names:
            problems.append("case %r: named twice" % name)
        names.add(name)
    return problems


CASES = [
    dict(name="no arguments", args=[], files={}, lines=[], status=-1, after={}),
    dict(name="one argument", args=["in.dat"], files={"in.dat": THREE}, lines=[], status=-1,
         after={"in.dat": THREE}),
    dict(name="three arguments", args=["in.dat", "out.dat", "more"], files={"in.dat": THREE},
         lines=[], status=-1, after={"in.dat": THREE}),
    dict(name="missing input", args=["missing.dat", "out.dat"], files={},
         lines=[result("missing.dat", "out.dat", -2)], status=-2, after={}),
    dict(name="missing input keeps an existing output", args=["missing.dat", "out.dat"],
         files={"out.dat": b"keep me"}, lines=[result("missing.dat", "out.dat", -2)], status=-2,
         after={"out.dat": b"keep me"}),
    dict(name="output in a missing directory", args=["in.dat", "nodir/out.dat"],
         files={"in.dat": THREE}, lines=[result("in.dat", "nodir/out.dat", -2)], status=-2,
         after={"in.dat": THREE}),
    dict(name="input is a directory", args=["adir", "out.dat"], files={"adir/x": b"x"},
         lines=[result("adir", "out.dat", -2)], status=-2, after={"adir/x": b"x"}),
    dict(name="empty input", args=["in.dat", "out.dat"], files={"in.dat": b""},
         lines=ok("in.dat", "out.dat"), status=0, after={"in.dat": b"", "out.dat": b""}),
    dict(name="three records one empty", args=["in.dat", "out.dat"], files={"in.dat": THREE},
         lines=ok("in.dat", "out.dat"), status=0, after={"in.dat": THREE, "out.dat": b"ABCD"}),
    dict(name="shipped example", args=["records.dat", "records.out"],
         files={"records.dat": example("records.dat")}, lines=ok("records.dat", "records.out"),
         status=0, after={"records.dat": example("records.dat"),
                          "records.out": example("records.expected")}),
    dict(name="record of 4096 bytes", args=["in.dat", "out.dat"],
         files={"in.dat": rec(R4096) + rec(b"z")}, lines=ok("in.dat", "out.dat"), status=0,
         after={"in.dat": rec(R4096) + rec(b"z"), "out.dat": R4096 + b"z"}),
    dict(name="length 4097 at the start", args=["in.dat", "out.dat"],
         files={"in.dat": b"\x10\x01" + R4096 + b"x"},
         lines=[oversized(2), result("in.dat", "out.dat", -4)], status=-4,
         after={"in.dat": b"\x10\x01" + R4096 + b"x", "out.dat": b""}),
    dict(name="length FF FF with few bytes after", args=["in.dat", "out.dat"],
         files={"in.dat": THREE + b"\xff\xffabc"},
         lines=[oversized(len(THREE) + 2), result("in.dat", "out.dat", -4)], status=-4,
         after={"in.dat": THREE + b"\xff\xffabc", "out.dat": b"ABCD"}),
    dict(name="lone byte after records", args=["in.dat", "out.dat"],
         files={"in.dat": THREE + b"\x00"},
         lines=[syntax(len(THREE) + 1), result("in.dat", "out.dat", -3)], status=-3,
         after={"in.dat": THREE + b"\x00", "out.dat": b"ABCD"}),
    dict(name="truncated data", args=["in.dat", "out.dat"], files={"in.dat": b"\x00\x03AB"},
         lines=[truncated(4), result("in.dat", "out.dat", -4)], status=-4,
         after={"in.dat": b"\x00\x03AB", "out.dat": b""}),
    dict(name="length field ends the file", args=["in.dat", "out.dat"],
         files={"in.dat": THREE + b"\x10\x00"},
         lines=[truncated(len(THREE) + 2), result("in.dat", "out.dat", -4)], status=-4,
         after={"in.dat": THREE + b"\x10\x00", "out.dat": b"ABCD"}),
    dict(name="many records across blocks", args=["in.dat", "out.dat"], files={"in.dat": MANY},
         lines=ok("in.dat", "out.dat"), status=0, after={"in.dat": MANY, "out.dat": MANY_DATA}),
    dict(name="many records then a truncated one", args=["in.dat", "out.dat"],
         files={"in.dat": MANY + b"\x01\x00abc"},
         lines=[truncated(len(MANY) + 5), result("in.dat", "out.dat", -4)], status=-4,
         after={"in.dat": MANY + b"\x01\x00abc", "out.dat": MANY_DATA}),
    dict(name="longer existing output replaced", args=["in.dat", "out.dat"],
         files={"in.dat": THREE, "out.dat": b"x" * 100000}, lines=ok("in.dat", "out.dat"),
         status=0, after={"in.dat": THREE, "out.dat": b"ABCD"}),
    dict(name="paths with blanks", args=["dir with blanks/in file.dat", "dir with blanks/out file.dat"],
         files={"dir with blanks/in file.dat": THREE},
         lines=ok("dir with blanks/in file.dat", "dir with blanks/out file.dat"), status=0,
         after={"dir with blanks/in file.dat": THREE, "dir with blanks/out file.dat": b"ABCD"}),
    dict(name="output is the input by name", args=["in.dat", "in.dat"], files={"in.dat": THREE},
         lines=[result("in.dat", "in.dat", -2)], status=-2, after={"in.dat": THREE}),
    dict(name="output is a hard link to the input", args=["in.dat", "link.dat"],
         files={"in.dat": THREE}, setup=lambda d: os.link(os.path.join(d, "in.dat"),
                                                        os.path.join(d, "link.dat")),
         lines=[result("in.dat", "link.dat", -2)], status=-2,
         after={"in.dat": THREE, "link.dat": THREE}),
    dict(name="output is a symbolic link to the input", args=["in.dat", "sym.dat"],
         files={"in.dat": THREE}, setup=lambda d: os.symlink("in.dat", os.path.join(d, "sym.dat")),
         lines=[result("in.dat", "sym.dat", -2)], status=-2, after={"in.dat": THREE}),
    dict(name="sparse input past 4 GiB", args=["big.dat", "out.dat"], files={},
         setup=lambda d: make_sparse(os.path.join(d, "big.dat")),
         lines=[syntax(SPARSE_SIZE + 1), result("big.dat", "out.dat", -3)], status=-3,
         after={"big.dat": None, "out.dat": b""}, timeout=300),
    # Exactly 4 GiB: a size taken as 32 bits reads as an empty file.
    dict(name="existing output of 4 GiB replaced", args=["in.dat", "out.dat"], files={"in.dat": THREE},
         setup=lambda d: make_sparse(os.path.join(d, "out.dat"), SPARSE_SIZE), lines=ok("in.dat", "out.dat"),
         status=0,
         after={"in.dat": THREE, "out.dat": b"ABCD"}),
    # The first run creates the output, with umask 022: it is made writable
    # by its owner, and a second run replaces it.
    dict(name="second run into the output of a first", args=["in.dat", "out.dat"],
         files={"first.dat": PIECES, "in.dat": THREE}, setup=lambda d: run_tool_once(d, "first.dat", "out.dat"),
         lines=ok("in.dat", "out.dat"), status=0, after={"first.dat": PIECES, "in.dat": THREE, "out.dat": b"ABCD"},
         mode={"out.dat": 0o644}),
    # POSIX only from here.
    dict(name="fifo fed slowly in pieces", posix=True, args=["in.fifo", "out.dat"], files={},
         setup=lambda d: os.mkfifo(os.path.join(d, "in.fifo")),
         feed=lambda d, pid: feed_slowly(os.path.join(d, "in.fifo"), PIECES),
         lines=ok("in.fifo", "out.dat"), status=0, after={"out.dat": PIECES_DATA}),
    dict(name="fifo ending in a truncated record", posix=True, args=["in.fifo", "out.dat"],
         files={}, setup=lambda d: os.mkfifo(os.path.join(d, "in.fifo")),
         feed=lambda d, pid: feed_slowly(os.path.join(d, "in.fifo"), PIECES + b"\x00\x09abc"),
         lines=[truncated(len(PIECES) + 5), result("in.fifo", "out.dat", -4)], status=-4,
         after={"out.dat": PIECES_DATA}),
    dict(name="full device as output", posix=True, args=["in.dat", "/dev/full"],
         files={"in.dat": rec(b"") + THREE},
         lines=[write_failed(2), result("in.dat", "/dev/full", -5)], status=-5,
         after={"in.dat": rec(b"") + THREE}),
    dict(name="input that fails to read", posix=True, args=["/proc/self/mem", "out.dat"], files={},
         lines=[read_failed(0), result("/proc/self/mem", "out.dat", -5)], status=-5,
         after={"out.dat": b""}),
    dict(name="all standard descriptors closed", posix=True, args=["in.fifo", "out.dat"], files={},
         setup=lambda d: os.mkfifo(os.path.join(d, "in.fifo")), closed=(0, 1, 2),
         feed=lambda d, pid: feed_watching_descriptors(d, pid, (0, 1, 2), THREE),
         stdout="devnull", lines=None, status=0, after={"out.dat": b"ABCD"}),
    dict(name="standard input and error closed", posix=True, args=["in.fifo", "out.dat"], files={},
         setup=lambda d: os.mkfifo(os.path.join(d, "in.fifo")), closed=(0, 2),
         feed=lambda d, pid: feed_watching_descriptors(d, pid, (0, 2), THREE),
         lines=ok("in.fifo", "out.dat"), status=0, after={"out.dat": b"ABCD"}),
    dict(name="null device cannot be opened", posix=True, shim="no-dev-null", args=["in.dat", "out.dat"],
         files={"in.dat": THREE}, closed=(0, 2), lines=[result("in.dat", "out.dat", -2)], status=-2,
         after={"in.dat": THREE}),
    dict(name="new output gets mode 0666 less the umask", posix=True, args=["in.dat", "out.dat"],
         files={"in.dat": THREE}, umask=0o002, lines=ok("in.dat", "out.dat"), status=0,
         after={"in.dat": THREE, "out.dat": b"ABCD"}, mode={"out.dat": 0o664}),
    dict(name="file-size limit", posix=True, args=["in.dat", "out.dat"], files={"in.dat": MANY},
         fsize=FSIZE_LIMIT, lines=[write_failed(FSIZE_RUN.offset), result("in.dat", "out.dat", -5)], status=-5,
         after={"in.dat": MANY, "out.dat": FSIZE_RUN.data}),
    generated_case("2 GiB", (2 << 30) + 1000),
    generated_case("4 GiB", (4 << 30) + 1000),
    # A request that fails having written nothing (the shim's writev-fails):
    # the records from the one it was writing are written again one by one.
    dict(name="a write that fails once is made again", posix=True, shim="writev-fails:out.dat:%d" % WRITTEN,
         args=["in.dat", "out.dat"], files={"in.dat": MANY}, lines=ok("in.dat", "out.dat"), status=0,
         after={"in.dat": MANY, "out.dat": MANY_DATA}),
    # A cut-back that fails ends the run at the first record not written, and
    # nothing is written after it.
    *[dict(name="a cut-back whose %s fails" % call, posix=True,
           shim="writev-fails:out.dat:%d,%s-fails:out.dat%s" % (WRITTEN, call, nth), args=["in.dat", "out.dat"],
           files={"in.dat": MANY}, lines=[write_failed(WRITTEN_RUN.offset), result("in.dat", "out.dat", -5)],
           status=-5, after={"in.dat": MANY, "out.dat": kept})
      for call, nth, kept in (("ftruncate", "", MANY_DATA[:WRITTEN]), ("lseek", ":2", WRITTEN_RUN.data),
                              ("fstat", ":3", MANY_DATA[:WRITTEN]))],
    # A write request that returns 0, as a FUSE file system may.
    dict(name="a write that takes nothing", posix=True, shim="writev-zero:out.dat:%d" % WRITTEN,
         args=["in.dat", "out.dat"], files={"in.dat": MANY},
         lines=[write_failed(WRITTEN_RUN.offset), result("in.dat", "out.dat", -5)], status=-5,
         after={"in.dat": MANY, "out.dat": WRITTEN_RUN.data}, timeout=20),
    # The output's status, asked for when the copy is whole, cannot be had: it
    # may be a block device whose write-back failed.
    dict(name="the output's status fails at the end", posix=True, shim="fstat-fails:out.dat:3",
         args=["in.dat", "out.dat"], files={"in.dat": THREE},
         lines=[write_failed(len(THREE)), result("in.dat", "out.dat", -5)], status=-5,
         after={"in.dat": THREE, "out.dat": b"ABCD"}),
    # Calls that fail in the opens: the output is refused, an existing one untouched.
    *[dict(name="opening: %s fails" % what, posix=True, shim=mode, args=["in.dat", "out.dat"],
           files={"in.dat": THREE, **before}, lines=[result("in.dat", "out.dat", -2)], status=-2,
           after={"in.dat": THREE, **after})
      for what, mode, before, after in (
          ("the input's fstat", "fstat-fails:in.dat", {}, {}),
          ("the input's fstat in the guard", "fstat-fails:in.dat:2", {}, {}),
          ("the output's fstat", "fstat-fails:out.dat", {}, {"out.dat": b""}),
          ("an existing output's fstat", "fstat-fails:out.dat", {"out.dat": b"x" * 100}, {"out.dat": b"x" * 100}),
          # The first is that of the read-only look at an existing output.
          ("the output's fstat before it is cut", "fstat-fails:out.dat:3", {"out.dat": b"x" * 100},
           {"out.dat": b"x" * 100}),
          ("cutting the output", "ftruncate-fails:out.dat", {"out.dat": b"x" * 100}, {"out.dat": b"x" * 100}),
          ("placing the output's write position", "lseek-fails:out.dat", {}, {"out.dat": b""}))],
    # Standard output's status cannot be had: nothing to guard against there.
    dict(name="standard output's fstat fails", posix=True, shim="fstat-fails:console.txt",
         args=["in.dat", "out.dat"], files={"in.dat": THREE}, stdout="file:console.txt", lines=ok("in.dat", "out.dat"),
         status=0, after={"in.dat": THREE, "out.dat": b"ABCD", "console.txt": CONSOLE}),
    dict(name="fifo output whose reader goes away", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": MANY}, setup=lambda d: os.mkfifo(os.path.join(d, "out.fifo")),
         feed=lambda d, pid: read_then_leave(os.path.join(d, "out.fifo"), 100000, MANY_DATA),
         lines=[any_offset(write_failed),
                result("in.dat", "out.fifo", -5)], status=-5, after={"in.dat": MANY}, timeout=30),
    # The reader took exactly the records of a first chunk, then left: the
    # failed write names the first record of the next chunk with data.
    dict(name="fifo output whose reader took whole records", posix=True, args=["in.fifo", "out.fifo"], files={},
         setup=lambda d: (os.mkfifo(os.path.join(d, "in.fifo")), os.mkfifo(os.path.join(d, "out.fifo"))),
         feed=lambda d, pid: feed_then_leave(d, CHUNK, b"ABCD", rec(b"") + THREE),
         lines=[write_failed(len(CHUNK) + 2), result("in.fifo", "out.fifo", -5)], status=-5, after={}, timeout=30),
    dict(name="fifo output with a late reader", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": THREE}, setup=lambda d: os.mkfifo(os.path.join(d, "out.fifo")),
         feed=lambda d, pid: read_late(os.path.join(d, "out.fifo"), 0.5, b"ABCD"),
         lines=ok("in.dat", "out.fifo"), status=0, after={"in.dat": THREE}, timeout=30),
    dict(name="output is the file standard output goes to", args=["in.dat", "out.dat"],
         files={"in.dat": THREE}, stdout="file:out.dat", lines=[result("in.dat", "out.dat", -2)],
         status=-2, after={"in.dat": THREE, "out.dat": CONSOLE}),
    dict(name="standard output as output, console in a file", posix=True, args=["in.dat", "/dev/stdout"],
         files={"in.dat": THREE}, stdout="file:console.txt", lines=[result("in.dat", "/dev/stdout", -2)],
         status=-2, after={"in.dat": THREE, "console.txt": CONSOLE}),
    dict(name="standard output as output, console a pipe", posix=True, args=["in.dat", "/dev/stdout"],
         files={"in.dat": THREE}, lines=[result("in.dat", "/dev/stdout", -2)], status=-2,
         after={"in.dat": THREE}),
    dict(name="two nodes of one block device", posix=True, args=["in.blk", "out.blk"],
         files={"disk.img": LOOP_IMAGE}, needs=loop_devices, setup=lambda d: attach_loop(d, ["in.blk", "out.blk"]),
         teardown=detach_loop, lines=[result("in.blk", "out.blk", -2)], status=-2,
         after={"disk.img": LOOP_IMAGE}),
    # Without the loop device's own status, the device numbers still tell.
    dict(name="two nodes of one block device, no loop status", posix=True, shim="loop-query-fails",
         args=["in.blk", "out.blk"], files={"disk.img": LOOP_IMAGE}, needs=loop_devices,
         setup=lambda d: attach_loop(d, ["in.blk", "out.blk"]), teardown=detach_loop,
         lines=[result("in.blk", "out.blk", -2)], status=-2, after={"disk.img": LOOP_IMAGE}),
    dict(name="a loop device over one file into a loop device over another", posix=True, args=["a.blk", "b.blk"],
         files={"a.img": LOOP_IMAGE, "b.img": bytes(512)}, needs=loop_devices,
         setup=lambda d: (attach_loop(d, ["a.blk"], image="a.img"), attach_loop(d, ["b.blk"], image="b.img")),
         teardown=detach_loop, lines=ok("a.blk", "b.blk"), status=0,
         after={"a.img": LOOP_IMAGE, "b.img": b"ABCD" + bytes(508)}),
    dict(name="block device output whose fsync fails", posix=True, shim="fsync-fails:out.blk",
         args=["in.dat", "out.blk"], files={"in.dat": THREE, "disk.img": bytes(512)}, needs=loop_devices,
         setup=lambda d: attach_loop(d, ["out.blk"]), teardown=detach_loop,
         lines=[write_failed(len(THREE)), result("in.dat", "out.blk", -5)], status=-5,
         after={"in.dat": THREE, "disk.img": None}),
    # The first files of two fresh tmpfs mounts: one inode number, two devices.
    dict(name="input and output with one inode number on two filesystems", posix=True,
         args=["a/in.dat", "b/out.dat"], files={}, needs=lambda: two_tmpfs(), setup=lambda d: mount_two_tmpfs(d),
         teardown=lambda d: unmount_two_tmpfs(d), lines=ok("a/in.dat", "b/out.dat"), status=0,
         after={"a/in.dat": THREE, "b/out.dat": b"ABCD"}),
    # The same with one size too, where the file system's type cannot be had:
    # neither is taken for a mirror.
    dict(name="one inode number and size on two filesystems, fstatfs failing", posix=True, shim="fstatfs-fails",
         args=["a/in.dat", "b/out.dat"], files={}, needs=lambda: two_tmpfs(),
         setup=lambda d: mount_two_tmpfs(d, {"a/in.dat": THREE, "b/out.dat": bytes(len(THREE))}),
         teardown=lambda d: unmount_two_tmpfs(d), lines=ok("a/in.dat", "b/out.dat"), status=0,
         after={"a/in.dat": THREE, "b/out.dat": b"ABCD"}),
    # An overlay's merged view shows each file of its upper and lower folders
    # on a device of its own, by the file's inode number; so does a bindfs
    # mirror with the files of its source folder. The layers are on a tmpfs.
    *[dict(name="%s, through an overlay" % what, posix=True, args=[inp, out], files={},
           needs=lambda: overlay_missing(), setup=lambda d, layer=layer: mount_overlay(d, {layer + "/in.dat": THREE}),
           teardown=lambda d: unmount_under(d), lines=[result(inp, out, -2)], status=-2,
           after={"layers/%s/in.dat" % layer: THREE, "merged/in.dat": THREE})
      for what, layer, inp, out in (
          ("output the merged view of the input", "upper", "layers/upper/in.dat", "merged/in.dat"),
          ("input the merged view of the output", "upper", "merged/in.dat", "layers/upper/in.dat"),
          ("input the merged view of a lower file, output that file", "lower", "merged/in.dat",
           "layers/lower/in.dat"),
          # The refused run leaves the overlay as it was: the file is not
          # copied up into the upper folder.
          ("output the merged view of a lower input", "lower", "layers/lower/in.dat", "merged/in.dat"))],
    dict(name="output the upper file standard output goes to through an overlay", posix=True,
         args=["in.dat", "layers/upper/out.dat"], files={"in.dat": THREE}, needs=lambda: overlay_missing(),
         setup=lambda d: mount_overlay(d, {}), teardown=lambda d: unmount_under(d), stdout="file:merged/out.dat",
         lines=[result("in.dat", "layers/upper/out.dat", -2)], status=-2,
         after={"in.dat": THREE, "merged/out.dat": CONSOLE, "layers/upper/out.dat": CONSOLE}),
    # Files that are not one: the first file of another tmpfs laid out alike
    # (its inode number, an older and longer output), and another file of the
    # upper folder of the input's size.
    dict(name="a file of an overlay and another with its inode number", posix=True,
         args=["merged/in.dat", "other/upper/out.dat"], files={}, needs=lambda: overlay_missing() or twin_missing(),
         setup=lambda d: mount_twin(d, ("in.dat", THREE), ("out.dat", b"an older output, longer than the new one")),
         teardown=lambda d: unmount_under(d), lines=ok("merged/in.dat", "other/upper/out.dat"), status=0,
         after={"layers/upper/in.dat": THREE, "merged/in.dat": THREE, "other/upper/out.dat": b"ABCD"}),
    dict(name="a file of an overlay and another of its size", posix=True, args=["merged/in.dat", "merged/out.dat"],
         files={}, needs=lambda: overlay_missing(),
         setup=lambda d: mount_overlay(d, {"upper/in.dat": THREE, "upper/out.dat": bytes(len(THREE))}),
         teardown=lambda d: unmount_under(d), lines=ok("merged/in.dat", "merged/out.dat"), status=0,
         after={"layers/upper/in.dat": THREE, "merged/in.dat": THREE, "layers/upper/out.dat": b"ABCD",
                "merged/out.dat": b"ABCD"}),
    # Only regular files: a FIFO of the overlay, of size 0, and an empty file
    # with its inode number.
    dict(name="a FIFO of an overlay and an empty file with its inode number", posix=True,
         args=["other/upper/in.dat", "merged/out.fifo"], files={}, needs=lambda: overlay_missing() or twin_missing(),
         setup=lambda d: mount_twin(d, ("out.fifo", A_FIFO), ("in.dat", b"")), teardown=lambda d: unmount_under(d),
         feed=lambda d, pid: read_late(os.path.join(d, "merged/out.fifo"), 0.3, b""),
         lines=ok("other/upper/in.dat", "merged/out.fifo"), status=0, after={"other/upper/in.dat": b""}, timeout=30),
    *[dict(name="%s, through bindfs" % what, posix=True, args=[inp, out], files={"src/in.dat": THREE},
           needs=lambda: bindfs_missing(), setup=lambda d: mount_bindfs(d), teardown=lambda d: unmount_under(d),
           lines=[result(inp, out, -2)], status=-2, after={"src/in.dat": THREE, "mirror/in.dat": THREE})
      for what, inp, out in (("output the mirror of the input", "src/in.dat", "mirror/in.dat"),
                             ("input the mirror of the output", "mirror/in.dat", "src/in.dat"))],
    # The mirror's status, once looked at, is cached for a while: a record
    # added to the source since then leaves the cached size behind.
    *[dict(name="%s, through bindfs, after a record was added" % what, posix=True, args=[inp, out],
           files={"src/in.dat": THREE}, needs=lambda: bindfs_missing(), setup=lambda d: mount_bindfs_then_append(d),
           teardown=lambda d: unmount_under(d), lines=[result(inp, out, -2)], status=-2,
           after={"src/in.dat": THREE + rec(b"E"), "mirror/in.dat": THREE + rec(b"E")})
      for what, inp, out in (("output the mirror of the input", "src/in.dat", "mirror/in.dat"),
                             ("input the mirror of the output", "mirror/in.dat", "src/in.dat"))],
    dict(name="null device as output and console", posix=True, args=["in.dat", "/dev/null"],
         files={"in.dat": THREE}, stdout="devnull", lines=None, status=0, after={"in.dat": THREE}),
    dict(name="null device to null device", posix=True, args=["/dev/null", "/dev/null"], files={},
         lines=ok("/dev/null", "/dev/null"), status=0, after={}),
    dict(name="NUL to NUL", windows=True, args=["NUL", "NUL"], files={}, lines=ok("NUL", "NUL"), status=0,
         after={}),
    # A named pipe ends when its server goes, whichever way it leaves.
    *[dict(name="named pipe input whose server %s" % how, windows=True, args=[PIPE_PATH + mode, "out.dat"],
           files={"pipe.dat": MANY}, needs=lambda: pipe_server_missing(),
           setup=lambda d, mode=mode: start_pipe_server(d, PIPE_NAME + mode, mode),
           feed=lambda d, pid: pipe_server_ended(d), teardown=lambda d: stop_pipe_server(d),
           lines=ok(PIPE_PATH + mode, "out.dat"), status=0, after={"pipe.dat": MANY, "out.dat": MANY_DATA},
           timeout=120)
      for mode, how in (("disconnect", "disconnects"), ("close", "closes its handle"))],
    # A pipe output is opened for writing only: a server that only reads
    # accepts no client that asks to read as well.
    dict(name="named pipe output whose server only reads", windows=True, args=["in.dat", PIPE_PATH + "read"],
         files={"in.dat": MANY}, needs=lambda: pipe_server_missing(),
         setup=lambda d: start_pipe_server(d, PIPE_NAME + "read", "read", "piped.dat"),
         feed=lambda d, pid: pipe_server_ended(d), teardown=lambda d: stop_pipe_server(d),
         lines=ok("in.dat", PIPE_PATH + "read"), status=0, after={"in.dat": MANY, "piped.dat": MANY_DATA},
         timeout=120),
    # Its reader takes 100,000 bytes and leaves, in the 25th record of 4096
    # bytes: the offset names that record.
    dict(name="named pipe output whose reader leaves", windows=True, args=["in.dat", PIPE_PATH + "leave"],
         files={"in.dat": BLOCKS}, needs=lambda: pipe_server_missing(),
         setup=lambda d: start_pipe_server(d, PIPE_NAME + "leave", "read", "piped.dat", "100000"),
         feed=lambda d, pid: pipe_server_ended(d), teardown=lambda d: stop_pipe_server(d),
         lines=[write_failed(convert(BLOCKS, 100000).offset), result("in.dat", PIPE_PATH + "leave", -5)], status=-5,
         after={"in.dat": BLOCKS, "piped.dat": convert(BLOCKS).data[:100000]}, timeout=120),
    # The first files of two fresh tmpfs mounts on the drives M: and N: have
    # one file index, but not one volume serial number.
    dict(name="input and output with one file index on two drives", windows=True, args=["m:/in.dat", "n:/out.dat"],
         files={}, needs=lambda: serial_drives_missing(), setup=lambda d: mount_serial_drives(d),
         teardown=lambda d: unmount_serial_drives(d), lines=ok("m:/in.dat", "n:/out.dat"), status=0,
         after={"m:/in.dat": THREE, "n:/out.dat": b"ABCD"}),
    # An overlay whose layers are on two tmpfs mounts, with inode numbers
    # mapped (xino): the merged view of the first file of the lower layer has
    # that file's inode number with the top bit set, that of the upper layer
    # the number itself. On Windows their file indexes differ only in their
    # high 32 bits.
    dict(name="two files whose inode numbers differ only in their high 32 bits",
         args=["merged/in.dat", "merged/out.dat"],
         files={}, needs=lambda: xino_missing(), setup=lambda d: mount_xino(d), teardown=lambda d: unmount_under(d),
         lines=ok("merged/in.dat", "merged/out.dat"), status=0,
         after={"lower/in.dat": THREE, "merged/in.dat": THREE, "upper/u/out.dat": b"ABCD", "merged/out.dat": b"ABCD"}),
    # A full disk: a small filesystem mounted as the folder k: (under wine, the
    # drive K:), so that the path k:/out.dat means the same on every platform.
    *[dict(name="full disk of %d KiB" % (size >> 10), args=["in.dat", "k:/out.dat"], files={"in.dat": stream},
           needs=lambda: small_disk_missing(), setup=lambda d, size=size: mount_small_disk(d, size),
           teardown=lambda d: unmount_small_disk(d),
           lines=[write_failed(convert(stream, size).offset), result("in.dat", "k:/out.dat", -5)], status=-5,
           after={"in.dat": stream, "k:/out.dat": convert(stream, size).data}, timeout=120)
      for size, stream in ((64 << 10, DISK_4096), (1 << 20, DISK_1000))],
    # Names in any script are opened by their wide names; the result line
    # shows each in the ANSI code page (Windows-1252 here) as the narrow
    # argument vector holds it: '?' for a character without a fit, the fit of
    # a fullwidth one. A fullwidth letter's fit names another file.
    *[dict(name="name %s" % what, windows=True, args=[inp, out], files={inp: THREE, **other},
           lines=[result(shown_in, shown_out, 0)], status=0, after={inp: THREE, out: b"ABCD", **other})
      for what, inp, out, shown_in, shown_out, other in (
          ("in Cyrillic", "\u0434.rec", "\u0432\u044b\u0432\u043e\u0434.dat", "?.rec", "?????.dat", {}),
          ("in CJK", "\u6570\u636e.rec", "\u8f93\u51fa.dat", "??.rec", "??.dat", {}),
          ("with blanks, in Cyrillic", "\u043f\u0430\u043f\u043a\u0430 1/\u0434 \u0434.rec",
           "\u043f\u0430\u043f\u043a\u0430 1/out file.dat", "????? 1/? ?.rec", "????? 1/out file.dat", {}),
          ("with fullwidth quotation marks", "x\uff02y z\uff02.rec", "out.dat", 'x"y z".rec', "out.dat", {}),
          ("with a fullwidth letter", "\uff41.rec", "out.dat", "a.rec", "out.dat", {"a.rec": rec(b"other")}),
      )],
    # A long name shows whole: 16000 characters, half the longest command line.
    dict(name="long missing input name", windows=True, args=["\u0434" * 16000 + ".rec", "out.dat"], files={},
         lines=[result("?" * 16000 + ".rec", "out.dat", -2)], status=-2, after={}),
    # The same-file guard, by the same Cyrillic name and by the name in
    # other case.
    *[dict(name="output is the input by %s" % what, windows=True, args=["\u0434.rec", out],
           files={"\u0434.rec": THREE}, lines=[result("?.rec", shown_out, -2)], status=-2, after={"\u0434.rec": THREE})
      for what, out, shown_out in (("a Cyrillic name", "\u0434.rec", "?.rec"),
                                   ("its name in other case", "\u0414.REC", "?.REC"))],
    # While a run waits on a named pipe, other processes may open the file it
    # holds for reading and writing, but neither delete nor rename it.
    dict(name="output shared while the run waits on its input", windows=True,
         args=[PIPE_PATH + "share-output", "out.dat"], files={"pipe.dat": MANY}, needs=lambda: share_check_missing(),
         setup=lambda d: start_share_check(d, "output", "out.dat", "pipe.dat"),
         feed=lambda d, pid: pipe_server_ended(d), teardown=lambda d: stop_pipe_server(d),
         lines=ok(PIPE_PATH + "share-output", "out.dat"), status=0, after={"pipe.dat": MANY, "out.dat": MANY_DATA},
         timeout=120),
    dict(name="input shared while the run waits on its output", windows=True,
         args=["in.dat", PIPE_PATH + "share-input"], files={"in.dat": MANY}, needs=lambda: share_check_missing(),
         setup=lambda d: start_share_check(d, "input", "in.dat", "piped.dat"),
         feed=lambda d, pid: pipe_server_ended(d), teardown=lambda d: stop_pipe_server(d),
         lines=ok("in.dat", PIPE_PATH + "share-input"), status=0, after={"in.dat": MANY, "piped.dat": MANY_DATA},
         timeout=120),
    # Another process holds the existing output, sharing only writing: the
    # run cannot open it for reading and writing, and does not take it for
    # a pipe opened for writing only.
    dict(name="output held by another process that shares only writing", windows=True, args=["in.dat", "out.dat"],
         files={"in.dat": THREE, "out.dat": b"held by another process"}, needs=lambda: share_check_missing(),
         setup=lambda d: start_server(d, HOST["share_check"] + ["hold", "out.dat"], "sharing check"),
         teardown=lambda d: stop_pipe_server(d), lines=[result("in.dat", "out.dat", -2)], status=-2,
         after={"in.dat": THREE, "out.dat": b"held by another process"}, timeout=60),
    # Closing reports a lost write: a test build of the tool whose closes
    # all fail, as wine's never do.
    *[dict(name="closing the output reports a lost write, %s" % what, windows=True, build="close-fails",
           args=["in.dat", "out.dat"], files={"in.dat": data}, needs=lambda: close_fails_missing(),
           lines=[message, result("in.dat", "out.dat", status)], status=status,
           after={"in.dat": data, "out.dat": b"ABCD"})
      for what, data, message, status in (
          ("Windows", THREE, write_failed(len(THREE)), -5),
          ("Windows, after a failed run", THREE + b"\x00", syntax(len(THREE) + 1), -3))],
    dict(name="standard output a pipe whose reader is gone", posix=True, args=["in.dat", "out.dat"],
         files={"in.dat": THREE}, stdout="dead-pipe", lines=None, status=0,
         after={"in.dat": THREE, "out.dat": b"ABCD"}),
    # Writes that fail only at the end, and standard input's pipe.
    dict(name="block device output whose write-back fails", posix=True, args=["in.dat", "out.blk"],
         files={"in.dat": BLOCKS}, needs=loops_and_mounts, setup=loop_on_small_disk, teardown=detach_and_unmount,
         lines=[write_failed(len(BLOCKS)), result("in.dat", "out.blk", -5)], status=-5,
         after={"in.dat": BLOCKS, "small/back.img": None}, timeout=120),
    dict(name="closing the output reports a lost write", posix=True, shim="close-fails:out.dat",
         args=["in.dat", "out.dat"], files={"in.dat": THREE},
         lines=[write_failed(len(THREE)), result("in.dat", "out.dat", -5)], status=-5,
         after={"in.dat": THREE, "out.dat": b"ABCD"}),
    dict(name="closing the output after a failed run", posix=True, shim="close-fails:out.dat",
         args=["in.dat", "out.dat"], files={"in.dat": THREE + b"\x00"},
         lines=[syntax(len(THREE) + 1), result("in.dat", "out.dat", -3)], status=-3,
         after={"in.dat": THREE + b"\x00", "out.dat": b"ABCD"}),
    dict(name="output is the pipe standard input reads", posix=True, args=["in.dat", "/dev/stdin"],
         files={"in.dat": MANY}, stdin="dead-pipe", lines=[result("in.dat", "/dev/stdin", -2)], status=-2,
         after={"in.dat": MANY}, timeout=20),
    dict(name="output is the FIFO standard input reads", posix=True, args=["in.dat", "in.fifo"],
         files={"in.dat": MANY}, setup=lambda d: os.mkfifo(os.path.join(d, "in.fifo")), stdin="fifo:in.fifo",
         lines=[result("in.dat", "in.fifo", -2)], status=-2, after={"in.dat": MANY}, timeout=20),
    # `korvandel in.dat f 3<>f`: a descriptor other than standard input holds
    # the FIFO's reading end.
    dict(name="output is the FIFO another descriptor reads", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": MANY}, setup=lambda d: os.mkfifo(os.path.join(d, "out.fifo")), inherit="fifo:out.fifo",
         lines=[result("in.dat", "out.fifo", -2)], status=-2, after={"in.dat": MANY}, timeout=20),
    # Without /proc, every descriptor number is tried.
    dict(name="output is the FIFO another descriptor reads, no /proc", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": MANY}, setup=lambda d: os.mkfifo(os.path.join(d, "out.fifo")), inherit="fifo:out.fifo",
         needs=lambda: unsharing() or sanitized(), hide=["/proc"], lines=[result("in.dat", "out.fifo", -2)], status=-2,
         after={"in.dat": MANY}, timeout=20),
    dict(name="output is the FIFO standard input reads, no /proc", posix=True, args=["in.dat", "in.fifo"],
         files={"in.dat": MANY}, setup=lambda d: os.mkfifo(os.path.join(d, "in.fifo")), stdin="fifo:in.fifo",
         needs=lambda: unsharing() or sanitized(), hide=["/proc"], lines=[result("in.dat", "in.fifo", -2)], status=-2,
         after={"in.dat": MANY}, timeout=20),
    # `exec 3000<>f; ulimit -S -n 1024`: the reader lies above the soft limit.
    dict(name="output is the FIFO descriptor 3000 reads, soft limit 1024, no /proc", posix=True,
         args=["in.dat", "out.fifo"], files={"in.dat": MANY}, setup=lambda d: os.mkfifo(os.path.join(d, "out.fifo")),
         inherit="fifo:out.fifo@3000", nofile=1024, needs=lambda: unsharing() or sanitized() or hard_nofile(3001),
         hide=["/proc"], lines=[result("in.dat", "out.fifo", -2)], status=-2, after={"in.dat": MANY}, timeout=20),
    # A soft limit below the scan's batch: each descriptor is tried.
    dict(name="output is the FIFO another descriptor reads, soft limit 64, no /proc", posix=True,
         args=["in.dat", "out.fifo"], files={"in.dat": MANY}, setup=lambda d: os.mkfifo(os.path.join(d, "out.fifo")),
         inherit="fifo:out.fifo@40", nofile=64, needs=lambda: unsharing() or sanitized(), hide=["/proc"],
         lines=[result("in.dat", "out.fifo", -2)], status=-2, after={"in.dat": MANY}, timeout=20),
    # No hard limit on open files, as on other systems: the scan still ends.
    dict(name="output is the FIFO descriptor 3000 reads, no hard limit, no /proc", posix=True,
         shim="nofile-unlimited", args=["in.dat", "out.fifo"], files={"in.dat": MANY},
         setup=lambda d: os.mkfifo(os.path.join(d, "out.fifo")), inherit="fifo:out.fifo@3000", nofile=1024,
         needs=lambda: unsharing() or sanitized() or hard_nofile(3001), hide=["/proc"],
         lines=[result("in.dat", "out.fifo", -2)], status=-2, after={"in.dat": MANY}, timeout=20),
    # No descriptor of the process reads it: every one is tried, and the run
    # converts into the FIFO.
    dict(name="fifo output with a late reader, no /proc", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": THREE}, setup=lambda d: os.mkfifo(os.path.join(d, "out.fifo")),
         needs=lambda: unsharing() or sanitized(), hide=["/proc"],
         feed=lambda d, pid: read_late(os.path.join(d, "out.fifo"), 0.3, b"ABCD"),
         lines=ok("in.dat", "out.fifo"), status=0, after={"in.dat": THREE}, timeout=30),
    # A descriptor that only names the FIFO (O_PATH) cannot read it.
    dict(name="output is a FIFO that an O_PATH descriptor names", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": THREE}, setup=lambda d: os.mkfifo(os.path.join(d, "out.fifo")), inherit="path:out.fifo",
         needs=lambda: None if hasattr(os, "O_PATH") else "no O_PATH",
         feed=lambda d, pid: read_late(os.path.join(d, "out.fifo"), 0.3, b"ABCD"), lines=ok("in.dat", "out.fifo"),
         status=0, after={"in.dat": THREE}, timeout=30),
    # `ulimit -n 100; exec 99<>f`: the last descriptor of the last batch.
    dict(name="output is the FIFO descriptor 99 reads, hard limit 100, no /proc", posix=True,
         args=["in.dat", "out.fifo"], files={"in.dat": MANY}, setup=lambda d: os.mkfifo(os.path.join(d, "out.fifo")),
         inherit="fifo:out.fifo@99", nofile=(100, 100), needs=lambda: unsharing() or sanitized(), hide=["/proc"],
         lines=[result("in.dat", "out.fifo", -2)], status=-2, after={"in.dat": MANY}, timeout=20),
    # Standard input reads a FIFO of another tmpfs with the output FIFO's
    # inode number: not the output's reader.
    dict(name="output a FIFO with the inode number of the FIFO standard input reads", posix=True,
         args=["in.dat", "b/out.fifo"], files={"in.dat": THREE}, needs=lambda: two_tmpfs(),
         setup=lambda d: mount_two_tmpfs(d, {"a/in.fifo": A_FIFO, "b/out.fifo": A_FIFO}), stdin="fifo:a/in.fifo",
         teardown=lambda d: unmount_two_tmpfs(d),
         feed=lambda d, pid: read_late(os.path.join(d, "b/out.fifo"), 0.3, b"ABCD"),
         lines=ok("in.dat", "b/out.fifo"), status=0, after={"in.dat": THREE}, timeout=30),
    # Standard input is the FIFO's writing end: the process holds no reading
    # end of it, and the FIFO's reader gets the data.
    dict(name="output is the FIFO standard input writes", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": THREE}, setup=lambda d: os.mkfifo(os.path.join(d, "out.fifo")),
         stdin="orphan-fifo:out.fifo", feed=lambda d, pid: read_late(os.path.join(d, "out.fifo"), 0.3, b"ABCD"),
         lines=ok("in.dat", "out.fifo"), status=0, after={"in.dat": THREE}, timeout=30),
    dict(name="output is the file standard input reads", posix=True, args=["in.dat", "out.dat"],
         files={"in.dat": THREE, "out.dat": b"old"}, stdin="file:out.dat", lines=ok("in.dat", "out.dat"),
         status=0, after={"in.dat": THREE, "out.dat": b"ABCD"}),
    # The console's FIFO has lost its reader: opening it as the output would
    # wait for ever.
    dict(name="output is the FIFO standard output goes to", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": THREE}, setup=lambda d: os.mkfifo(os.path.join(d, "out.fifo")),
         stdout="orphan-fifo:out.fifo", lines=None, status=-2, after={"in.dat": THREE}, timeout=20),
    dict(name="a FIFO put in the output's place", posix=True, shim="fifo-swap:out.dat",
         args=["in.dat", "out.dat"], files={"in.dat": THREE}, lines=[result("in.dat", "out.dat", -2)],
         status=-2, after={"in.dat": THREE}),
    dict(name="interrupted calls are made again", posix=True, shim="eintr", args=["in.dat", "out.dat"],
         files={"in.dat": MANY, "out.dat": b"x" * 100}, lines=ok("in.dat", "out.dat"), status=0,
         after={"in.dat": MANY, "out.dat": MANY_DATA}),
    # Loop devices over the other file.
    dict(name="output a loop device over the input", posix=True, args=["in.img", "out.blk"],
         files={"in.img": LOOP_IMAGE}, needs=loop_devices,
         setup=lambda d: attach_loop(d, ["out.blk"], image="in.img"), teardown=detach_loop,
         lines=[result("in.img", "out.blk", -2)], status=-2, after={"in.img": LOOP_IMAGE}),
    # Without /sys, where the system names the file under a loop device, the
    # device's own status still tells it.
    dict(name="output a loop device over the input, no /sys", posix=True, args=["in.img", "out.blk"],
         files={"in.img": LOOP_IMAGE}, needs=lambda: loop_devices() or unsharing(), hide=["/sys"],
         setup=lambda d: attach_loop(d, ["out.blk"], image="in.img"), teardown=detach_loop,
         lines=[result("in.img", "out.blk", -2)], status=-2, after={"in.img": LOOP_IMAGE}),
    dict(name="input a loop device over the output", posix=True, args=["in.blk", "in.img"],
         files={"in.img": LOOP_IMAGE}, needs=loop_devices,
         setup=lambda d: attach_loop(d, ["in.blk"], image="in.img"), teardown=detach_loop,
         lines=[result("in.blk", "in.img", -2)], status=-2, after={"in.img": LOOP_IMAGE}),
    dict(name="output a loop device over a loop device over the input", posix=True, args=["in.img", "b.blk"],
         files={"in.img": LOOP_IMAGE}, needs=loop_devices, setup=stack_loops, teardown=detach_loop,
         lines=[result("in.img", "b.blk", -2)], status=-2, after={"in.img": LOOP_IMAGE}),
    # Deeper than the holders kept of a file: taken for the input, the cautious way.
    dict(name="output the top of a stack of eight loop devices over the input", posix=True, args=["in.img", "h.blk"],
         files={"in.img": LOOP_IMAGE}, needs=loop_devices, setup=lambda d: stack_loops(d, 8), teardown=detach_loop,
         lines=[result("in.img", "h.blk", -2)], status=-2, after={"in.img": LOOP_IMAGE}),
    # An input or a console that deep is refused before any output is opened:
    # a new output is not created.
    *[dict(name="input the top of a stack of nine loop devices, %s" % what, posix=True, args=["i.blk", out],
           files={"in.img": LOOP_IMAGE}, needs=loop_devices, setup=lambda d: stack_loops(d, 9), teardown=detach_loop,
           lines=[result("i.blk", out, -2)], status=-2, after={"in.img": LOOP_IMAGE})
      for what, out in (("over the output", "in.img"), ("into a new output", "new.dat"))],
    dict(name="console the top of a stack of nine loop devices", posix=True, args=["in.dat", "new.dat"],
         files={"in.dat": THREE, "console.img": bytes(512)}, needs=loop_devices,
         setup=lambda d: stack_loops(d, 9, image="console.img"), teardown=detach_loop, stdout="file:i.blk",
         lines=None, status=-2, after={"in.dat": THREE, "console.img": None}),
    dict(name="input a loop device over a loop device over the output", posix=True, args=["b.blk", "in.img"],
         files={"in.img": LOOP_IMAGE}, needs=loop_devices, setup=stack_loops, teardown=detach_loop,
         lines=[result("b.blk", "in.img", -2)], status=-2, after={"in.img": LOOP_IMAGE}),
    dict(name="two loop devices over one file", posix=True, args=["a.blk", "b.blk"],
         files={"disk.img": LOOP_IMAGE}, needs=loop_devices,
         setup=lambda d: (attach_loop(d, ["a.blk"]), attach_loop(d, ["b.blk"])), teardown=detach_loop,
         lines=[result("a.blk", "b.blk", -2)], status=-2, after={"disk.img": LOOP_IMAGE}),
    # Stacks no deeper than the holders keep, into a new output.
    *[dict(name="input the top of a stack of %s loop devices into a new output" % what, posix=True,
           args=[top, "new.dat"], files={"in.img": LOOP_IMAGE}, needs=loop_devices,
           setup=lambda d, depth=depth: stack_loops(d, depth), teardown=detach_loop, lines=ok(top, "new.dat"),
           status=0, after={"in.img": LOOP_IMAGE, "new.dat": b"ABCD"})
      for what, depth, top in (("two", 2, "b.blk"), ("seven", 7, "g.blk"))],
    dict(name="input the top of a stack of eight loop devices into a new output", posix=True, args=["h.blk", "new.dat"],
         files={"in.img": LOOP_IMAGE}, needs=loop_devices, setup=lambda d: stack_loops(d, 8), teardown=detach_loop,
         lines=[result("h.blk", "new.dat", -2)], status=-2, after={"in.img": LOOP_IMAGE}),
    # a.blk over f.img, b.blk over a.blk, then f.img's name removed: g.img,
    # a hard link, is the file a.blk holds. Each level is asked of its loop
    # device, not found by its name.
    *[dict(name="a stack of two loop devices over a file whose name was removed, %s" % what, posix=True,
           args=[inp, out], files={"f.img": LOOP_IMAGE}, needs=loop_devices, setup=lambda d: stack_over_removed_name(d),
           teardown=detach_loop, lines=[result(inp, out, -2)], status=-2, after={"g.img": LOOP_IMAGE})
      for what, inp, out in (("top into bottom", "b.blk", "a.blk"), ("the file into the top", "g.img", "b.blk"),
                             ("the top into the file", "b.blk", "g.img"))],
    # a.blk over f.img, whose name is removed (g.img, a hard link, keeps it):
    # the system names a.blk's file "f.img (deleted)", and a node of c.blk, a
    # loop device over c.img, is given that name. It is not what a.blk holds.
    dict(name="a loop device whose file's name now names another loop device", posix=True, args=["a.blk", "c.blk"],
         files={"f.img": LOOP_IMAGE, "c.img": bytes(512)}, needs=loop_devices,
         setup=lambda d: name_moved_to_another_loop(d), teardown=detach_loop, lines=ok("a.blk", "c.blk"), status=0,
         after={"g.img": LOOP_IMAGE, "c.img": b"ABCD" + bytes(508)}),
    # The same, the name "f.img (deleted)" a symbolic link to a file of
    # another file system (/dev/null): not followed either.
    dict(name="a loop device whose file's name now leads to another file system", posix=True,
         args=["a.blk", "new.dat"], files={"f.img": LOOP_IMAGE}, needs=loop_devices,
         setup=lambda d: name_moved_to_null(d), teardown=detach_loop, lines=ok("a.blk", "new.dat"), status=0,
         after={"g.img": LOOP_IMAGE, "new.dat": b"ABCD"}),
    # A file system on a loop device fs.blk over disk.img, mounted on e: a
    # file of it lies on fs.blk and disk.img, which are refused as its
    # output and as its input, either way round; another file of it is not.
    *[dict(name="%s, a file system on a loop device" % what, posix=True, args=[inp, out], files={},
           needs=lambda: image_fs_missing(), setup=lambda d, more=more: mount_image_fs(d, more),
           teardown=lambda d: unmount_and_detach(d), lines=[result(inp, out, -2)], status=-2,
           after={"disk.img": image_intact, "e/in.dat": THREE, "e/out.dat": b"old"})
      for what, inp, out, more in (
          ("output the image that holds the input", "e/in.dat", "disk.img", False),
          ("input the image that holds the output", "disk.img", "e/out.dat", False),
          ("output the loop device that holds the input", "e/in.dat", "fs.blk", False),
          ("input the loop device that holds the output", "fs.blk", "e/out.dat", False),
          ("output another loop device over the image that holds the input", "e/in.dat", "x.blk", True))],
    dict(name="two files of one file system on a loop device", posix=True, args=["e/in.dat", "e/out.dat"], files={},
         needs=lambda: image_fs_missing(), setup=lambda d: mount_image_fs(d, False),
         teardown=lambda d: unmount_and_detach(d), lines=ok("e/in.dat", "e/out.dat"), status=0,
         after={"disk.img": image_intact, "e/in.dat": THREE, "e/out.dat": b"ABCD"}),
    # Where the loop device cannot be opened, as for most users, its file is
    # found by the name the system gives it.
    *[dict(name="%s, a file system on a loop device that cannot be opened" % what, posix=True, shim="no-dev-loop",
           args=[inp, out], files={}, needs=lambda: image_fs_missing(), setup=lambda d: mount_image_fs(d, False),
           teardown=lambda d: unmount_and_detach(d), lines=[result(inp, out, status)], status=status,
           after={"disk.img": image_intact, "e/in.dat": THREE, "e/out.dat": b"ABCD" if status == 0 else b"old"})
      for what, inp, out, status in (("output the image that holds the input", "e/in.dat", "disk.img", -2),
                                     ("two files of it", "e/in.dat", "e/out.dat", 0))],
    # The file system on p1.blk, which /sys shows as partition 1 of the loop
    # device disk.blk (the shim's loop-partition; p1.blk and p2.blk are loop
    # devices over parts of disk.img, as partitions 1 and 2 would be).
    *[dict(name="%s, a file system on a partition of a loop device" % what, posix=True,
           shim="loop-partition:disk.blk:p1.blk:p2.blk", args=[inp, out], files={},
           needs=lambda: image_fs_missing(), setup=lambda d: mount_partition_fs(d),
           teardown=lambda d: unmount_and_detach(d), lines=[result(inp, out, status)], status=status,
           after={"disk.img": image_intact, "e/in.dat": THREE, "e/out.dat": b"old"})
      for what, inp, out, status in (("output the loop device that holds the input", "e/in.dat", "disk.blk", -2),
                                     ("input the loop device that holds the output", "disk.blk", "e/out.dat", -2),
                                     ("output another partition", "e/in.dat", "p2.blk", 0))],
    # A mirrored file and a loop device over another file of the mirror's
    # source folder, on a file system on a block device: no file below the
    # loop device has the mirrored file's inode number.
    dict(name="a mirrored file into a loop device over another file, through bindfs", posix=True,
         args=["mirror/in.dat", "x.blk"], files={"src/in.dat": THREE, "src/other.img": bytes(512)},
         needs=lambda: loop_devices() or bindfs_missing(),
         setup=lambda d: (mount_bindfs(d), attach_loop(d, ["x.blk"], image="src/other.img")),
         teardown=lambda d: unmount_and_detach(d), lines=ok("mirror/in.dat", "x.blk"), status=0,
         after={"src/in.dat": THREE, "mirror/in.dat": THREE, "src/other.img": b"ABCD" + bytes(508),
                "mirror/other.img": b"ABCD" + bytes(508)}),
    # A loop device over a file, and the file's mirror: bindfs, or an
    # overlay's merged view of its lower file.
    *[dict(name="%s, through %s" % (what, kind), posix=True, args=[inp, out], files={},
           needs=lambda kind=kind: loop_devices() or (bindfs_missing() if kind == "bindfs" else overlay_missing()),
           setup=lambda d, kind=kind: loop_under_mirror(d, kind), teardown=lambda d: unmount_and_detach(d),
           lines=[result(inp, out, -2)], status=-2, after={src: LOOP_IMAGE, view: LOOP_IMAGE})
      for kind, src, view in (("bindfs", "src/in.img", "mirror/in.img"),
                              ("an overlay", "layers/lower/in.img", "merged/in.img"))
      for what, inp, out in (("output a loop device over the mirrored input", view, "x.blk"),
                             ("input a loop device over the mirrored output", "x.blk", view))],
    # Runs stopped by a signal keep every line printed so far.
    dict(name="stopped while it waits for the output's reader", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": THREE}, setup=lambda d: os.mkfifo(os.path.join(d, "out.fifo")),
         feed=lambda d, pid: kill_once_open(d, pid, "in.dat", signal.SIGTERM), lines=[],
         killed=signal.SIGTERM, after={"in.dat": THREE}, timeout=30),
    dict(name="interrupted while it copies", posix=True, args=["in.fifo", "out.dat"], files={},
         setup=lambda d: os.mkfifo(os.path.join(d, "in.fifo")),
         feed=lambda d, pid: feed_then_kill(d, pid, THREE, b"ABCD", signal.SIGINT), lines=[],
         killed=signal.SIGINT, after={"out.dat": b"ABCD"}, timeout=30),
]


TMPFS_PAIR = {"a/in.dat": THREE, "b/out.dat": b"an older output, longer than the new one"}


def mount_tmpfs_pair(folder, files=None):
    """Mounts a fresh tmpfs on folder/a and another on folder/b, and makes the
    two files (by default the input a/in.dat and an existing output longer
    than the new one, b/out.dat; path -> bytes or A_FIFO) the first file of
    each. Returns why these are not two files with one inode number on two
    filesystems, or None."""
    files = files or TMPFS_PAIR
    for name in ("a", "b"):
        mount_tmpfs(folder, name, 1 << 20)
    write_files(folder, files)
    a, b = (os.stat(os.path.join(folder, rel)) for rel in files)
    if a.st_ino != b.st_ino or a.st_dev == b.st_dev:
        return "the first files of two fresh tmpfs mounts have inode numbers %d and %d here" % (a.st_ino, b.st_ino)
    return None


def unmount_two_tmpfs(folder):
    """Unmounts what mount_tmpfs_pair mounted, then removes the empty folder."""
    for name in ("a", "b"):
        unmount_tmpfs(folder, name)
    try:
        os.rmdir(folder)
    except OSError:
        pass


def two_tmpfs():
    """Why the case of one inode number on two filesystems cannot run here, or None."""
    why = mounting()
    if why:
        return why
    # A trial run of what the case does.
    trial = tempfile.mkdtemp(prefix="korvandel-tmpfs-")
    try:
        return mount_tmpfs_pair(trial)
    except (OSError, subprocess.SubprocessError) as e:
        return "tmpfs cannot be mounted here: %s" % str(getattr(e, "stderr", None) or e).strip()
    finally:
        unmount_two_tmpfs(trial)


def mount_two_tmpfs(folder, files=None):
    """The case's setup: mount_tmpfs_pair, leaving nothing mounted if it fails."""
    try:
        why = mount_tmpfs_pair(folder, files)
        if why:
            raise RuntimeError(why)
    except BaseException:
        unmount_two_tmpfs(folder)
        raise


class Missing(str):
    """What needs() returns when a package that the tests install is missing,
    not the machine unable: with KORVANDEL_REQUIRE_ALL=1 the case then fails."""


def unmount_under(folder):
    """Unmounts whatever is mounted in the folder, deepest first, then removes
    the folders left empty, the folder itself too if it is."""
    unmount_left_behind(folder)
    for root, dirs, names in os.walk(folder, topdown=False):
        try:
            os.rmdir(root)
        except OSError:
            pass


def unmounting_on_failure(setup):
    """setup(folder, ...), leaving nothing mounted in the folder if it fails."""
    def guarded(folder, *args):
        try:
            setup(folder, *args)
        except BaseException:
            unmount_under(folder)
            raise
    return guarded


def tried(setup, what):
    """Why setup(folder) fails in a fresh folder, or None: a trial run of a
    case's mounts."""
    trial = tempfile.mkdtemp(prefix="korvandel-trial-")
    try:
        setup(trial)
    except (OSError, subprocess.SubprocessError, RuntimeError) as e:
        return "%s: %s" % (what, str(getattr(e, "stderr", None) or e).strip())
    finally:
        unmount_under(trial)
        shutil.rmtree(trial, ignore_errors=True)
    return None


A_FIFO = object()  # stands for a FIFO in the files of a setup


def write_files(folder, files):
    for rel, data in files.items():
        if data is A_FIFO:
            os.mkfifo(os.path.join(folder, rel))
            continue
        with open(os.path.join(folder, rel), "wb") as f:
            f.write(data)


def make_layers(folder, name, files):
    """A tmpfs on the folder's subfolder name holding the folders lower, upper
    and work of an overlay, then the files (path under name -> bytes)."""
    mount_tmpfs(folder, name, 1 << 20)
    for sub in ("lower", "upper", "work"):
        os.mkdir(os.path.join(folder, name, sub))
    write_files(os.path.join(folder, name), files)


@unmounting_on_failure
def mount_overlay(folder, files):
    """An overlay on the folder merged whose layers are in the tmpfs layers,
    with the files (path under layers -> bytes)."""
    make_layers(folder, "layers", files)
    os.mkdir(os.path.join(folder, "merged"))
    # Paths relative to the folder, whose name may hold a comma.
    subprocess.run(["mount", "-t", "overlay", "-o", "lowerdir=layers/lower,upperdir=layers/upper,workdir=layers/work",
                    "korvandel-test", "merged"], cwd=folder, check=True, capture_output=True, timeout=30)


def overlay_missing():
    """Why an overlay cannot be mounted here, or None."""
    return mounting() or tried(lambda d: mount_overlay(d, {}), "an overlay cannot be mounted here")


@unmounting_on_failure
def mount_twin(folder, mine, theirs):
    """An overlay whose upper folder holds the file mine, and a tmpfs other
    laid out alike whose upper folder holds the file theirs, which has mine's
    inode number. Each is a (name, bytes or A_FIFO) pair."""
    mount_overlay(folder, {"upper/" + mine[0]: mine[1]})
    make_layers(folder, "other", {"upper/" + theirs[0]: theirs[1]})
    a, b = (os.stat(os.path.join(folder, rel)) for rel in ("merged/" + mine[0], "other/upper/" + theirs[0]))
    if a.st_ino != b.st_ino:
        raise RuntimeError("the first files of two tmpfs laid out alike have inode numbers %d and %d here"
                           % (a.st_ino, b.st_ino))


@unmounting_on_failure
def mount_xino(folder):
    """A tmpfs lower whose first file is in.dat, a tmpfs upper whose first file
    is out.dat (moved into its folder u), and an overlay merged of them with
    inode numbers mapped (xino=on). Raises unless the merged views' inode
    numbers differ only in their high 32 bits."""
    mount_tmpfs(folder, "lower", 1 << 20)
    mount_tmpfs(folder, "upper", 1 << 20)
    write_files(folder, {"lower/in.dat": THREE, "upper/out.dat": b"an older output, longer than the new one"})
    for sub in ("u", "w"):
        os.mkdir(os.path.join(folder, "upper", sub))
    os.rename(os.path.join(folder, "upper/out.dat"), os.path.join(folder, "upper/u/out.dat"))
    os.mkdir(os.path.join(folder, "merged"))
    subprocess.run(["mount", "-t", "overlay", "-o", "lowerdir=lower,upperdir=upper/u,workdir=upper/w,xino=on",
                    "korvandel-test", "merged"], cwd=folder, check=True, capture_output=True, timeout=30)
    a, b = (os.stat(os.path.join(folder, "merged", name)).st_ino for name in ("in.dat", "out.dat"))
    if a == b or (a ^ b) & 0xFFFFFFFF:
        raise RuntimeError("the merged views have inode numbers %#x and %#x here" % (a, b))


def xino_missing():
    return mounting() or tried(mount_xino, "no overlay with mapped inode numbers")


def twin_missing():
    return tried(lambda d: mount_twin(d, ("a", b""), ("b", b"")), "no two files with one inode number")


@unmounting_on_failure
def mount_bindfs(folder):
    """A bindfs mirror on the folder mirror of the folder src, which keeps the
    inode numbers of src's files."""
    src = os.path.join(folder, "src")
    mirror = os.path.join(folder, "mirror")
    os.makedirs(src, exist_ok=True)
    os.mkdir(mirror)
    subprocess.run(["bindfs", src, mirror], check=True, capture_output=True, timeout=30)
    write_files(src, {"probe": b"x"})
    a, b = (os.stat(os.path.join(d, "probe")) for d in (src, mirror))
    os.remove(os.path.join(src, "probe"))
    if a.st_ino != b.st_ino:
        raise RuntimeError("bindfs gives its mirror's files inode numbers of their own here")


def mount_bindfs_then_append(folder):
    """mount_bindfs, then the mirror of src/in.dat looked at (which caches its
    status) and a record added to src/in.dat."""
    mount_bindfs(folder)
    os.stat(os.path.join(folder, "mirror", "in.dat"))
    with open(os.path.join(folder, "src", "in.dat"), "ab") as f:
        f.write(rec(b"E"))


def bindfs_missing():
    """Why a bindfs mirror cannot be mounted here, or None; a Missing when
    only the bindfs package is missing."""
    if os.geteuid() != 0:
        return "not root"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if not shutil.which("bindfs"):
        return Missing("no bindfs command (the Debian package bindfs)")
    return tried(mount_bindfs, "a bindfs mirror cannot be mounted here")


def stack_over_removed_name(folder):
    """a.blk over f.img and b.blk over a.blk; then g.img made a hard link to
    f.img, and f.img's name removed."""
    stack_loops(folder, 2, image="f.img")
    os.link(os.path.join(folder, "f.img"), os.path.join(folder, "g.img"))
    os.remove(os.path.join(folder, "f.img"))


def mount_image_fs(folder, other_loop):
    """An ext4 file system in disk.img, on the loop device fs.blk, mounted on
    the folder e, holding in.dat and an existing output out.dat; with
    other_loop, another loop device x.blk over disk.img."""
    try:
        with open(os.path.join(folder, "disk.img"), "wb") as f:
            f.truncate(IMAGE_SIZE)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                        os.path.join(folder, "disk.img")], check=True, capture_output=True, timeout=60)
        attach_loop(folder, ["fs.blk"], image="disk.img")
        os.mkdir(os.path.join(folder, "e"))
        subprocess.run(["mount", "-o", "noatime", "fs.blk", "e"], cwd=folder, check=True, capture_output=True,
                       timeout=30)
        write_files(os.path.join(folder, "e"), {"in.dat": THREE, "out.dat": b"old"})
        if other_loop:
            attach_loop(folder, ["x.blk"], image="disk.img")
    except BaseException:
        unmount_and_detach(folder)
        raise


def mount_partition_fs(folder):
    """disk.img, the loop device disk.blk over it, and two loop devices over
    parts of it, p1.blk (1 MiB from 1 MiB) and p2.blk (1 MiB from 3 MiB); an
    ext4 file system on p1.blk, mounted on e, holding in.dat and out.dat."""
    try:
        with open(os.path.join(folder, "disk.img"), "wb") as f:
            f.truncate(IMAGE_SIZE)
        attach_loop(folder, ["disk.blk"], image="disk.img")
        for name, start in (("p1.blk", 1), ("p2.blk", 3)):
            attach_loop(folder, [name], image="disk.img", options=["-o", str(start << 20), "--sizelimit", str(1 << 20)])
        subprocess.run(["mkfs.ext4", "-q", "-F", os.path.join(folder, "p1.blk")], check=True, capture_output=True,
                       timeout=60)
        os.mkdir(os.path.join(folder, "e"))
        subprocess.run(["mount", "-o", "noatime", "p1.blk", "e"], cwd=folder, check=True, capture_output=True,
                       timeout=30)
        write_files(os.path.join(folder, "e"), {"in.dat": THREE, "out.dat": b"old"})
    except BaseException:
        unmount_and_detach(folder)
        raise


def unmount_and_detach(folder):
    """Unmounts what is mounted in the folder, then detaches the loop devices
    the case attached, then removes the folders left empty."""
    try:
        unmount_left_behind(folder)
    finally:
        detach_loop(folder)
    unmount_under(folder)


def image_fs_missing():
    """Why a file system on a loop device cannot be mounted here, or None."""
    if not shutil.which("mkfs.ext4"):
        return Missing("no mkfs.ext4 (the Debian package e2fsprogs)")
    return loops_and_mounts() or tried(lambda d: mount_image_fs(d, False), "ext4 on a loop device cannot be mounted")


def loop_under_mirror(folder, kind):
    """in.img in the bindfs source src or in an overlay's lower folder, and a
    loop device x.blk over it."""
    if kind == "bindfs":
        os.makedirs(os.path.join(folder, "src"), exist_ok=True)
        write_files(folder, {"src/in.img": LOOP_IMAGE})
        mount_bindfs(folder)
        image = "src/in.img"
    else:
        mount_overlay(folder, {"lower/in.img": LOOP_IMAGE})
        image = "layers/lower/in.img"
    try:
        attach_loop(folder, ["x.blk"], image=image)
    except BaseException:
        unmount_and_detach(folder)
        raise


# Filled in by main: the platform the table runs for, the command that starts
# the tool, and the commands that start the named-pipe server and the sharing
# check (under wine, with wine's command), if given.
HOST = {"platform": "posix", "pipe_server": None, "share_check": None, "close_fails": None, "tool": []}
PIPE_SERVERS = {}


def pipe_server_missing():
    return None if HOST["pipe_server"] else "no pipe server given (--pipe-server)"


def start_server(folder, command, what):
    """Starts a program of the tests' own that serves a named pipe, and waits
    until it says its pipe exists ("ready")."""
    proc = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    line = []
    reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout=60)
    ready = line and line[0].rstrip() == b"ready"
    PIPE_SERVERS[folder] = (proc, None if ready else "the %s never got ready" % what)


def start_pipe_server(folder, name, mode, data="pipe.dat", *count):
    """Starts the pipe server on the data file and waits until its pipe exists."""
    start_server(folder, HOST["pipe_server"] + [name, mode, data, *count], "pipe server")


def pipe_server_ended(folder):
    """Waits for the pipe server to end, and gives its problems."""
    proc, problem = PIPE_SERVERS[folder]
    if problem:
        return [problem]
    try:
        _, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        return ["the pipe server did not end"]
    if proc.returncode != 0:
        return ["the pipe server ended with %d: %r" % (proc.returncode, err)]
    return []


def stop_pipe_server(folder):
    proc, _ = PIPE_SERVERS.pop(folder)
    if proc.poll() is None:
        proc.kill()
    try:
        proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        pass


def small_disk_missing():
    """Why a small filesystem cannot be mounted (and, under wine, mapped as a
    drive) here, or None."""
    if HOST["platform"] == "windows" and not os.path.isdir(os.path.join(os.environ.get("WINEPREFIX", ""),
                                                                         "dosdevices")):
        return "no wine prefix (WINEPREFIX) to map a drive in"
    return mounting()


def mount_small_disk(folder, size):
    """Mounts a tmpfs of size bytes on the folder k: and, under wine, maps the
    drive K: to it."""
    mount_tmpfs(folder, "k:", size)
    disk = os.path.join(folder, "k:")
    if HOST["platform"] == "windows":
        drive = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "k:")
        if os.path.islink(drive):  # left by a run that was stopped
            os.unlink(drive)
        os.symlink(disk, drive)


def unmount_small_disk(folder):
    if HOST["platform"] == "windows":
        os.unlink(os.path.join(os.environ["WINEPREFIX"], "dosdevices", "k:"))
    unmount_tmpfs(folder, "k:")
    # The folder goes too when the case passed: it then holds only the mount point.
    try:
        os.rmdir(folder)
    except OSError:
        pass


def serial_drives_missing():
    """Why the drives M: and N: cannot be mapped to filesystems of the case's
    own, or None."""
    dosdevices = os.path.join(os.environ.get("WINEPREFIX", ""), "dosdevices")
    if not all(os.path.islink(os.path.join(dosdevices, name)) for name in SERIAL_DRIVES):
        return "no drives M: and N: in the wine prefix (scripts/test-all.sh maps them before wine's services start)"
    return mounting()


# The drives whose volume serial numbers wine knows, and where each pointed
# before a case mapped it.
SERIAL_DRIVES = ("m:", "n:")
SERIAL_DRIVE_TARGETS = {}


def mount_serial_drives(folder):
    """Mounts a fresh tmpfs on each of the folders m: and n:, maps the drive of
    that name to it, and makes the input (m:/in.dat) and an existing output
    longer than the new one (n:/out.dat) the first file of each. Raises when
    the two do not share one inode number, leaving nothing mounted."""
    try:
        for name in SERIAL_DRIVES:
            mount_tmpfs(folder, name, 1 << 20)
            drive = os.path.join(os.environ["WINEPREFIX"], "dosdevices", name)
            SERIAL_DRIVE_TARGETS.setdefault(name, os.readlink(drive))
            os.unlink(drive)
            os.symlink(os.path.join(folder, name), drive)
        for rel, data in (("m:/in.dat", THREE), ("n:/out.dat", b"an older output, longer than the new one")):
            with open(os.path.join(folder, rel), "wb") as f:
                f.write(data)
        a, b = (os.stat(os.path.join(folder, rel)) for rel in ("m:/in.dat", "n:/out.dat"))
        if a.st_ino != b.st_ino or a.st_dev == b.st_dev:
            raise RuntimeError("the first files of two fresh tmpfs mounts have inode numbers %d and %d here"
                               % (a.st_ino, b.st_ino))
    except BaseException:
        unmount_serial_drives(folder)
        raise


def unmount_serial_drives(folder):
    """Maps the drives back and unmounts what mount_serial_drives mounted."""
    for name in SERIAL_DRIVES:
        drive = os.path.join(os.environ["WINEPREFIX"], "dosdevices", name)
        if name in SERIAL_DRIVE_TARGETS:
            if os.path.islink(drive):
                os.unlink(drive)
            os.symlink(SERIAL_DRIVE_TARGETS[name], drive)
        unmount_tmpfs(folder, name)
    try:
        os.rmdir(folder)
    except OSError:
        pass


def close_fails_missing():
    return None if HOST["close_fails"] else "no test build whose closes fail given (--close-fails)"


def share_check_missing():
    return None if HOST["share_check"] else "no sharing check given (--share-check)"


def start_share_check(folder, mode, path, data):
    """Starts the sharing check on the pipe PIPE_NAME + "share-" + mode, the
    file path that the run holds and the data file, and waits until its pipe
    exists. It ends like the pipe server (pipe_server_ended, stop_pipe_server)."""
    start_server(folder, HOST["share_check"] + [mode, PIPE_NAME + "share-" + mode, path, data], "sharing check")


def run_tool_once(folder, inp, out):
    """Runs the tool once in the folder, with umask 022, before the case's run."""
    done = process_group.run(HOST["tool"] + [inp, out], timeout=60, cwd=folder, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=lambda: os.umask(0o022))
    if done.returncode != 0 or done.stderr:
        raise RuntimeError("the first run ended with %d: %r" % (done.returncode, done.stderr))


def make_sparse(path, size=SPARSE_SIZE + 1):
    """A file of size zero bytes, all but the last one a hole."""
    with open(path, "wb") as f:
        f.truncate(size - 1)
        f.seek(size - 1)
        f.write(b"\x00")


def feed_slowly(path, data):
    """Writes data into a FIFO in small uneven pieces, pausing between them, so
    that the tool's reads come back short, inside length fields and data."""
    sizes = [1, 1, 3, 7, 2, 100, 1, 500, 4096]
    with open(path, "wb", buffering=0) as f:
        pos = 0
        i = 0
        while pos < len(data):
            n = sizes[i % len(sizes)]
            f.write(data[pos:pos + n])
            pos += n
            i += 1
            time.sleep(0.01)


def feed_watching_descriptors(folder, pid, closed, data):
    """Feeds a FIFO input once the tool holds both data files, after checking
    that each standard descriptor that was closed at start now points to
    /dev/null, not to a data file."""
    problems = []
    with open(os.path.join(folder, "in.fifo"), "wb", buffering=0) as f:
        out = os.path.join(folder, "out.dat")
        deadline = time.monotonic() + 20
        links = {}
        while time.monotonic() < deadline:
            links = {}
            for name in os.listdir("/proc/%d/fd" % pid):
                try:
                    links[int(name)] = os.readlink("/proc/%d/fd/%s" % (pid, name))
                except OSError:
                    pass
            if out in links.values():
                break
            time.sleep(0.01)
        else:
            problems.append("the output was never opened: %r" % links)
        for fd in closed:
            if links.get(fd) != "/dev/null":
                problems.append("descriptor %d points to %r, want /dev/null" % (fd, links.get(fd)))
        f.write(data)
    return problems


def read_then_leave(path, count, data):
    """Reads count bytes of a FIFO output, then goes away."""
    with open(path, "rb", buffering=0) as f:
        got = b""
        while len(got) < count:
            chunk = f.read(count - len(got))
            if not chunk:
                break
            got += chunk
    if got != data[:len(got)]:
        return ["the reader got %d bytes that are not the start of the data" % len(got)]
    return []


def feed_then_leave(folder, first, first_data, then):
    """Feeds the FIFO input in.fifo with first, reads exactly first_data from
    the FIFO output out.fifo and leaves it; then feeds the rest."""
    with open(os.path.join(folder, "in.fifo"), "wb", buffering=0) as w:
        with open(os.path.join(folder, "out.fifo"), "rb", buffering=0) as r:
            w.write(first)
            got = b""
            while len(got) < len(first_data):
                chunk = r.read(len(first_data) - len(got))
                if not chunk:
                    break
                got += chunk
        w.write(then)
    return [] if got == first_data else ["the reader got %r, want %r" % (got, first_data)]


def read_late(path, delay, data):
    """Opens a FIFO output for reading only after a while, then reads until
    the writer that came has left. A reader that came before any writer waits
    for one: a tool slow to start (under qemu, on a busy machine) does not
    find its reader gone already."""
    time.sleep(delay)
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    waiting = select.poll()
    waiting.register(fd, select.POLLIN)
    got = b""
    deadline = time.monotonic() + 25
    while time.monotonic() < deadline:
        events = waiting.poll(100)
        if not events:
            continue
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            continue
        got += chunk
        # Linux reports a hang-up only once a writer has come after the
        # open and left again.
        if not chunk and events[0][1] & select.POLLHUP:
            break
    os.close(fd)
    if got != data:
        return ["the late reader got %r, want %r" % (got[:40], data[:40])]
    return []


def orphan_fifo_writer(path):
    """The writing end of a FIFO whose reader has gone."""
    r = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    w = os.open(path, os.O_WRONLY)
    os.close(r)
    return w


def open_in(pid, path):
    """Whether the process holds the file open."""
    try:
        names = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, name)) == path:
                return True
        except OSError:
            pass
    return False


def kill_once_open(folder, pid, name, sig):
    """Sends the signal once the tool holds the file open, and has had a
    moment to go on to its next step."""
    path = os.path.join(folder, name)
    deadline = time.monotonic() + 20
    while not open_in(pid, path):
        if time.monotonic() > deadline:
            return ["%s was never opened" % name]
        time.sleep(0.01)
    time.sleep(0.3)
    os.kill(pid, sig)
    return []


def feed_then_kill(folder, pid, data, output, sig):
    """Feeds a FIFO input, waits until the tool has written its output, and
    sends the signal while the input is still open."""
    with open(os.path.join(folder, "in.fifo"), "wb", buffering=0) as f:
        f.write(data)
        out = os.path.join(folder, "out.dat")
        deadline = time.monotonic() + 20
        while not (os.path.exists(out) and os.path.getsize(out) == len(output)):
            if time.monotonic() > deadline:
                return ["the output never held %d bytes" % len(output)]
            time.sleep(0.01)
        os.kill(pid, sig)
        time.sleep(0.3)
    return []


def files_in(folder):
    found = {}
    for root, dirs, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if stat.S_ISREG(os.lstat(path).st_mode):
                found[os.path.relpath(path, folder).replace(os.sep, "/")] = path
    return found


def console_matches(got, lines, newline):
    """Compares the console bytes with the banner and lines; a compiled pattern
    in lines matches one varying line."""
    want = [BANNER] + lines
    if not any(isinstance(line, re.Pattern) for line in want):
        return got == "".join(want).encode("latin-1").replace(b"\n", newline)
    text = got.replace(newline, b"\n").decode("latin-1")
    pattern = "".join(line.pattern if isinstance(line, re.Pattern) else re.escape(line) for line in want)
    return re.fullmatch(pattern, text) is not None


def unmount_left_behind(folder):
    """Lazily unmounts whatever an earlier run that was killed mid-case left
    mounted in the folder, so that it can be removed."""
    try:
        with open("/proc/self/mounts") as f:
            points = [line.split()[1].replace("\\040", " ") for line in f]
    except OSError:
        return
    for point in sorted((p for p in points if p.startswith(folder + os.sep)), reverse=True):
        subprocess.run(["umount", "-l", point], capture_output=True, timeout=30)


def run_case(case, tool, scratch, newline, shim):
    folder = os.path.join(scratch, case["name"].replace(" ", "_"))
    unmount_left_behind(folder)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for rel, data in case["files"].items():
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    try:
        if "setup" in case:
            case["setup"](folder)
        return run_prepared(case, tool, folder, newline, shim)
    finally:
        try:
            if "teardown" in case:
                case["teardown"](folder)
        finally:
            # Whatever the set-up mounted and the teardown did not undo (a
            # set-up that failed half-way, a teardown that raised).
            unmount_left_behind(folder)


def run_prepared(case, tool, folder, newline, shim):
    closed = case.get("closed", ())
    umask = case.get("umask")
    fsize = case.get("fsize")
    nofile = case.get("nofile")

    def child_setup():
        if umask is not None:
            os.umask(umask)
        if fsize is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
        if nofile is not None:
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            resource.setrlimit(resource.RLIMIT_NOFILE, nofile if isinstance(nofile, tuple) else (nofile, hard))
        for fd in closed:
            os.close(fd)

    env = None
    if case.get("shim"):
        env = dict(os.environ, LD_PRELOAD=shim, KORVANDEL_SHIM=case["shim"], ASAN_OPTIONS="verify_asan_link_order=0")
    source = case.get("stdin", "devnull")
    if source.startswith("file:"):
        stdin = os.open(os.path.join(folder, source[5:]), os.O_RDONLY)
    elif source.startswith("fifo:"):
        stdin = os.open(os.path.join(folder, source[5:]), os.O_RDWR)
    elif source == "dead-pipe":
        stdin, w = os.pipe()
        os.close(w)
    elif source.startswith("orphan-fifo:"):
        stdin = orphan_fifo_writer(os.path.join(folder, source[12:]))
    else:
        stdin = subprocess.DEVNULL
    inherited = ()
    kind, _, name = case.get("inherit", "").partition(":")
    if kind in ("fifo", "path"):
        name, _, number = name.partition("@")
        fd = os.open(os.path.join(folder, name), os.O_RDWR if kind == "fifo" else os.O_PATH)
        if number:
            # Room for the number in this process too.
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            if soft <= int(number):
                resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            os.dup2(fd, int(number))
            os.close(fd)
            fd = int(number)
        inherited = (fd,)
    where = case.get("stdout", "pipe")
    captured = where == "pipe"
    if where.startswith("file:"):
        stdout = open(os.path.join(folder, where[5:]), "wb")
    elif where == "dead-pipe":
        r, stdout = os.pipe()
        os.close(r)
    elif where.startswith("orphan-fifo:"):
        stdout = orphan_fifo_writer(os.path.join(folder, where[12:]))
    elif not captured:
        stdout = subprocess.DEVNULL
    else:
        stdout = subprocess.PIPE
    command = tool + case["args"]
    if case.get("hide"):
        # Empty folders in a mount namespace of the run's own.
        mounts = " && ".join("mount -t tmpfs none %s" % shlex.quote(d) for d in case["hide"])
        command = ["unshare", "-m", "sh", "-c", mounts + ' && exec "$@"', "sh"] + command
    # In a session of its own, so that a run that overruns its time is ended
    # with every process it started.
    proc = subprocess.Popen(command, cwd=folder, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                            preexec_fn=child_setup, env=env, pass_fds=inherited, start_new_session=True)
    if isinstance(stdin, int) and stdin >= 0:
        os.close(stdin)
    for fd in inherited:
        os.close(fd)
    if where == "dead-pipe" or where.startswith("orphan-fifo:"):
        os.close(stdout)
    elif where.startswith("file:"):
        stdout.close()
    problems = []
    feeder = None
    if "feed" in case:
        def feed():
            try:
                problems.extend(case["feed"](folder, proc.pid) or [])
            except Exception as e:  # pylint: disable=broad-except
                # A feed that breaks fails its case, rather than a thread
                # dying unseen.
                problems.append("the feed raised %r" % e)
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
    try:
        out, err = proc.communicate(timeout=case.get("timeout", 60))
    except subprocess.TimeoutExpired:
        process_group.kill_group(proc)
        return ["no end within %d s: killed" % case.get("timeout", 60)]
    if feeder:
        feeder.join(timeout=30)
        if feeder.is_alive():
            problems.append("the feeder did not end")

    want_console = "".join([BANNER] + [line for line in case["lines"] if isinstance(line, str)]) \
        if case["lines"] is not None else ""
    want_console = want_console.encode("latin-1").replace(b"\n", newline)
    if captured and not console_matches(out, case["lines"], newline):
        problems.append("console: got %r, want %r" % (out, want_console))
    if err and 2 not in closed:
        problems.append("standard error not empty: %r" % err)
    want_status = -case["killed"] if "killed" in case else case["status"] & 0xFF
    if proc.returncode != want_status:
        problems.append("exit status %d, want %d" % (proc.returncode, want_status))
    present = files_in(folder)
    if set(present) != set(case["after"]):
        problems.append("files: got %s, want %s" % (sorted(present), sorted(case["after"])))
    for rel, data in case["after"].items():
        if data is CONSOLE:
            data = want_console
        if data is None or rel not in present:
            continue
        if callable(data):
            problems.extend(data(present[rel]))
            continue
        size = os.path.getsize(present[rel])
        if size != len(data):
            problems.append("%s: %d bytes, want %d" % (rel, size, len(data)))
            continue
        with open(present[rel], "rb") as f:
            got = f.read()
        if got != data:
            problems.append("%s: got %r..., want %r..." % (rel, got[:40], data[:40]))
    for rel, mode in case.get("mode", {}).items():
        got = stat.S_IMODE(os.stat(os.path.join(folder, rel)).st_mode)
        if got != mode:
            problems.append("%s: mode %o, want %o" % (rel, got, mode))
    if not problems:
        shutil.rmtree(folder, ignore_errors=True)
    return problems


def check_errorlevel(tool, scratch):
    """Inside Windows the exit status is the 32-bit run status: cmd shows -4 for
    a truncated record. tool is the wine command followed by the executable."""
    folder = os.path.join(scratch, "errorlevel")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    with open(os.path.join(folder, "in.dat"), "wb") as f:
        f.write(b"\x00\x03AB")
    exe = tool[-1]
    if exe.startswith("/"):
        exe = "Z:" + exe.replace("/", "\\")
    with open(os.path.join(folder, "check.bat"), "w", newline="\r\n") as f:
        f.write('@echo off\n"%s" in.dat out.dat > NUL\necho status %%ERRORLEVEL%%\n' % exe)
    proc = subprocess.run(tool[:-1] + ["cmd", "/c", "check.bat"], cwd=folder, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    if proc.stdout.strip() != b"status -4":
        return ["cmd printed %r, want %r" % (proc.stdout, b"status -4")]
    shutil.rmtree(folder, ignore_errors=True)
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tool", required=True, help="command that starts the tool (shell words)")
    parser.add_argument("--scratch", required=True, help="folder for the cases' files")
    parser.add_argument("--platform", choices=["posix", "windows"], default="posix")
    parser.add_argument("--crlf", action="store_true", help="console lines end in CR LF")
    parser.add_argument("--shim", help="the shim that makes system calls fail (LD_PRELOAD)")
    parser.add_argument("--pipe-server", help="the named-pipe server of the Windows cases (run like the tool)")
    parser.add_argument("--share-check", help="the sharing check of the Windows cases (run like the tool)")
    parser.add_argument("--close-fails", help="the test build of the tool whose closes fail (run like the tool)")
    parser.add_argument("cases", nargs="*", help="run only the cases whose name contains one of these")
    args = parser.parse_args()
    tool = shlex.split(args.tool)
    tool = [os.path.abspath(w) if os.path.sep in w and os.path.exists(w) else w for w in tool]
    shim = os.path.abspath(args.shim) if args.shim else None
    newline = b"\r\n" if args.crlf else b"\n"
    HOST["platform"] = args.platform
    HOST["tool"] = tool
    if args.platform == "windows":
        # Wine reads the arguments in the locale's character set and takes its
        # ANSI code page from the locale: UTF-8 and Windows-1252, on any host.
        os.environ["LC_ALL"] = "C.UTF-8"
    if args.pipe_server:
        HOST["pipe_server"] = tool[:-1] + [os.path.abspath(args.pipe_server)]
    if args.share_check:
        HOST["share_check"] = tool[:-1] + [os.path.abspath(args.share_check)]
    if args.close_fails:
        HOST["close_fails"] = tool[:-1] + [os.path.abspath(args.close_fails)]
    problems = case_problems(CASES)
    if problems:
        for p in problems:
            print("BAD  " + p)
        return 2
    # Absolute, so that the mounts made under it are found again in
    # /proc/self/mounts, which names them so.
    args.scratch = os.path.abspath(args.scratch)
    os.makedirs(args.scratch, exist_ok=True)

    passed = failed = skipped = 0
    for case in CASES:
        if args.cases and not any(c in case["name"] for c in args.cases):
            continue
        if ((case.get("posix") and args.platform != "posix") or (case.get("windows") and args.platform != "windows")
                or (case.get("shim") and not shim)):
            skipped += 1
            continue
        why = case["needs"]() if "needs" in case else None
        if isinstance(why, Missing) and os.environ.get("KORVANDEL_REQUIRE_ALL") == "1":
            failed += 1
            print("FAIL %s (%s, and KORVANDEL_REQUIRE_ALL=1)" % (case["name"], why))
            continue
        if why:
            skipped += 1
            print("skip %s (%s)" % (case["name"], why))
            continue
        started = time.monotonic()
        problems = run_case(case, HOST["close_fails"] if case.get("build") else tool, args.scratch, newline, shim)
        took = time.monotonic() - started
        if problems:
            failed += 1
            print("FAIL %s (%.1f s)" % (case["name"], took))
            for p in problems:
                print("     " + p)
        else:
            passed += 1
            print("ok   %s (%.1f s)" % (case["name"], took))
        sys.stdout.flush()
    if args.platform == "windows" and not args.cases:
        problems = check_errorlevel(tool, args.scratch)
        if problems:
            failed += 1
            print("FAIL exit status inside Windows")
            for p in problems:
                print("     " + p)
        else:
            passed += 1
            print("ok   exit status inside Windows")
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
