"""The same-file guard: an output that is the input by another name, a link,
a device, an overlay or a FUSE mirror, or the file, pipe or FIFO that the
process's own descriptors write or read."""

import os

from data import CONSOLE, FIFO, GONE, LOOP_IMAGE, MANY, THREE, ok
from fixtures import (BINDFS, BINDFS_AND_LOOP, BINDFS_APPENDED, NAME_MOVED_TO_ANOTHER_LOOP, NAME_MOVED_TO_NULL,
                      PARTITION_FS, STACK_OVER_REMOVED_NAME, STACKED_FS, STACKED_FS_OVER_REMOVED_NAME, TMPFS_PAIR,
                      XINO, hard_nofile, image_fs, image_intact, loop_stack, loop_under, loops, outer_intact, overlay,
                      overlay_twin, read_late, sanitized, tmpfs_pair, unsharing)
from record_model import rec, result

CASES = [
    dict(name="output is the input by name", args=["in.dat", "in.dat"], files={"in.dat": THREE},
         lines=[result("in.dat", "in.dat", -2)], status=-2),
    dict(name="output is a hard link to the input", args=["in.dat", "link.dat"], files={"in.dat": THREE},
         setup=lambda d: os.link(os.path.join(d, "in.dat"), os.path.join(d, "link.dat")),
         lines=[result("in.dat", "link.dat", -2)], status=-2, after={"link.dat": THREE}),
    dict(name="output is a symbolic link to the input", args=["in.dat", "sym.dat"], files={"in.dat": THREE},
         setup=lambda d: os.symlink("in.dat", os.path.join(d, "sym.dat")), lines=[result("in.dat", "sym.dat", -2)],
         status=-2),
    dict(name="output is the file standard output goes to", args=["in.dat", "out.dat"], files={"in.dat": THREE},
         stdout="file:out.dat", lines=[result("in.dat", "out.dat", -2)], status=-2, after={"out.dat": CONSOLE}),
    dict(name="standard output as output, console in a file", posix=True, args=["in.dat", "/dev/stdout"],
         files={"in.dat": THREE}, stdout="file:console.txt", lines=[result("in.dat", "/dev/stdout", -2)], status=-2,
         after={"console.txt": CONSOLE}),
    dict(name="standard output as output, console a pipe", posix=True, args=["in.dat", "/dev/stdout"],
         files={"in.dat": THREE}, lines=[result("in.dat", "/dev/stdout", -2)], status=-2),
    dict(name="two nodes of one block device", posix=True, args=["in.blk", "out.blk"], files={"disk.img": LOOP_IMAGE},
         fixture=loops(("disk.img", "in.blk", "out.blk")), lines=[result("in.blk", "out.blk", -2)], status=-2),
    # Without the loop device's own status, the device numbers still tell.
    dict(name="two nodes of one block device, no loop status", posix=True, shim="loop-query-fails",
         args=["in.blk", "out.blk"], files={"disk.img": LOOP_IMAGE}, fixture=loops(("disk.img", "in.blk", "out.blk")),
         lines=[result("in.blk", "out.blk", -2)], status=-2),
    dict(name="a loop device over one file into a loop device over another", posix=True, args=["a.blk", "b.blk"],
         files={"a.img": LOOP_IMAGE, "b.img": bytes(512)}, fixture=loops(("a.img", "a.blk"), ("b.img", "b.blk")),
         lines=ok("a.blk", "b.blk"), status=0, after={"b.img": b"ABCD" + bytes(508)}),
    # The first files of two fresh tmpfs mounts: one inode number, two devices.
    dict(name="input and output with one inode number on two filesystems", posix=True, args=["a/in.dat", "b/out.dat"],
         fixture=TMPFS_PAIR, lines=ok("a/in.dat", "b/out.dat"), status=0,
         after={"a/in.dat": THREE, "b/out.dat": b"ABCD"}),
    # The same with one size too, where the file system's type cannot be had:
    # neither is taken for a mirror.
    dict(name="one inode number and size on two filesystems, fstatfs failing", posix=True, shim="fstatfs-fails",
         args=["a/in.dat", "b/out.dat"], fixture=tmpfs_pair({"a/in.dat": THREE, "b/out.dat": bytes(len(THREE))}),
         lines=ok("a/in.dat", "b/out.dat"), status=0, after={"a/in.dat": THREE, "b/out.dat": b"ABCD"}),
    # An overlay whose layers are on two tmpfs mounts, with inode numbers
    # mapped (xino): the merged view of the first file of the lower layer has
    # that file's inode number with the top bit set, that of the upper layer
    # the number itself. On Windows their file indexes differ only in their
    # high 32 bits.
    dict(name="two files whose inode numbers differ only in their high 32 bits", args=["merged/in.dat", "merged/out.dat"],
         fixture=XINO, lines=ok("merged/in.dat", "merged/out.dat"), status=0,
         after={"lower/in.dat": THREE, "merged/in.dat": THREE, "upper/u/out.dat": b"ABCD", "merged/out.dat": b"ABCD"}),
    # An overlay's merged view shows each file of its upper and lower folders
    # on a device of its own, by the file's inode number; so does a bindfs
    # mirror with the files of its source folder. The layers are on a tmpfs.
    *[dict(name="%s, through an overlay" % what, posix=True, args=[inp, out],
           fixture=overlay({layer + "/in.dat": THREE}), lines=[result(inp, out, -2)], status=-2,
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
         args=["in.dat", "layers/upper/out.dat"], files={"in.dat": THREE}, fixture=overlay({}),
         stdout="file:merged/out.dat", lines=[result("in.dat", "layers/upper/out.dat", -2)], status=-2,
         after={"merged/out.dat": CONSOLE, "layers/upper/out.dat": CONSOLE}),
    # Files that are not one: the first file of another tmpfs laid out alike
    # (its inode number, an older and longer output), and another file of the
    # upper folder of the input's size.
    dict(name="a file of an overlay and another with its inode number", posix=True,
         args=["merged/in.dat", "other/upper/out.dat"],
         fixture=overlay_twin(("in.dat", THREE), ("out.dat", b"an older output, longer than the new one")),
         lines=ok("merged/in.dat", "other/upper/out.dat"), status=0,
         after={"layers/upper/in.dat": THREE, "merged/in.dat": THREE, "other/upper/out.dat": b"ABCD"}),
    dict(name="a file of an overlay and another of its size", posix=True, args=["merged/in.dat", "merged/out.dat"],
         fixture=overlay({"upper/in.dat": THREE, "upper/out.dat": bytes(len(THREE))}),
         lines=ok("merged/in.dat", "merged/out.dat"), status=0,
         after={"layers/upper/in.dat": THREE, "merged/in.dat": THREE, "layers/upper/out.dat": b"ABCD",
                "merged/out.dat": b"ABCD"}),
    # Only regular files: a FIFO of the overlay, of size 0, and an empty file
    # with its inode number.
    dict(name="a FIFO of an overlay and an empty file with its inode number", posix=True,
         args=["other/upper/in.dat", "merged/out.fifo"], fixture=overlay_twin(("out.fifo", FIFO), ("in.dat", b"")),
         feed=lambda d, tool: read_late(os.path.join(d, "merged/out.fifo"), 0.3, b""),
         lines=ok("other/upper/in.dat", "merged/out.fifo"), status=0, after={"other/upper/in.dat": b""}, timeout=30),
    *[dict(name="%s, through bindfs" % what, posix=True, args=[inp, out], files={"src/in.dat": THREE},
           fixture=BINDFS, lines=[result(inp, out, -2)], status=-2, after={"mirror/in.dat": THREE})
      for what, inp, out in (("output the mirror of the input", "src/in.dat", "mirror/in.dat"),
                             ("input the mirror of the output", "mirror/in.dat", "src/in.dat"))],
    # The mirror's status, once looked at, is cached for a while: a record
    # added to the source since then leaves the cached size behind.
    *[dict(name="%s, through bindfs, after a record was added" % what, posix=True, args=[inp, out],
           files={"src/in.dat": THREE}, fixture=BINDFS_APPENDED, lines=[result(inp, out, -2)], status=-2,
           after={"src/in.dat": THREE + rec(b"E"), "mirror/in.dat": THREE + rec(b"E")})
      for what, inp, out in (("output the mirror of the input", "src/in.dat", "mirror/in.dat"),
                             ("input the mirror of the output", "mirror/in.dat", "src/in.dat"))],
    dict(name="output is the pipe standard input reads", posix=True, args=["in.dat", "/dev/stdin"],
         files={"in.dat": MANY}, stdin="dead-pipe", lines=[result("in.dat", "/dev/stdin", -2)], status=-2, timeout=20),
    dict(name="output is the FIFO standard input reads", posix=True, args=["in.dat", "in.fifo"],
         files={"in.dat": MANY, "in.fifo": FIFO}, stdin="fifo:in.fifo", lines=[result("in.dat", "in.fifo", -2)],
         status=-2, timeout=20),
    # `korvandel in.dat f 3<>f`: a descriptor other than standard input holds
    # the FIFO's reading end.
    dict(name="output is the FIFO another descriptor reads", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": MANY, "out.fifo": FIFO}, inherit="fifo:out.fifo", lines=[result("in.dat", "out.fifo", -2)],
         status=-2, timeout=20),
    # Without /proc, every descriptor number is tried.
    dict(name="output is the FIFO another descriptor reads, no /proc", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": MANY, "out.fifo": FIFO}, inherit="fifo:out.fifo", needs=lambda: unsharing() or sanitized(),
         hide=["/proc"], lines=[result("in.dat", "out.fifo", -2)], status=-2, timeout=20),
    dict(name="output is the FIFO standard input reads, no /proc", posix=True, args=["in.dat", "in.fifo"],
         files={"in.dat": MANY, "in.fifo": FIFO}, stdin="fifo:in.fifo", needs=lambda: unsharing() or sanitized(),
         hide=["/proc"], lines=[result("in.dat", "in.fifo", -2)], status=-2, timeout=20),
    # `exec 3000<>f; ulimit -S -n 1024`: the reader lies above the soft limit.
    dict(name="output is the FIFO descriptor 3000 reads, soft limit 1024, no /proc", posix=True,
         args=["in.dat", "out.fifo"], files={"in.dat": MANY, "out.fifo": FIFO}, inherit="fifo:out.fifo@3000",
         nofile=1024, needs=lambda: unsharing() or sanitized() or hard_nofile(3001), hide=["/proc"],
         lines=[result("in.dat", "out.fifo", -2)], status=-2, timeout=20),
    # A soft limit below the scan's batch: each descriptor is tried.
    dict(name="output is the FIFO another descriptor reads, soft limit 64, no /proc", posix=True,
         args=["in.dat", "out.fifo"], files={"in.dat": MANY, "out.fifo": FIFO}, inherit="fifo:out.fifo@40", nofile=64,
         needs=lambda: unsharing() or sanitized(), hide=["/proc"], lines=[result("in.dat", "out.fifo", -2)], status=-2,
         timeout=20),
    # No hard limit on open files, as on other systems: the scan still ends.
    dict(name="output is the FIFO descriptor 3000 reads, no hard limit, no /proc", posix=True,
         shim="nofile-unlimited", args=["in.dat", "out.fifo"], files={"in.dat": MANY, "out.fifo": FIFO},
         inherit="fifo:out.fifo@3000", nofile=1024, needs=lambda: unsharing() or sanitized() or hard_nofile(3001),
         hide=["/proc"], lines=[result("in.dat", "out.fifo", -2)], status=-2, timeout=20),
    # No descriptor of the process reads it: every one is tried, and the run
    # converts into the FIFO.
    dict(name="fifo output with a late reader, no /proc", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": THREE, "out.fifo": FIFO}, needs=lambda: unsharing() or sanitized(), hide=["/proc"],
         feed=lambda d, tool: read_late(os.path.join(d, "out.fifo"), 0.3, b"ABCD"), lines=ok("in.dat", "out.fifo"),
         status=0, timeout=30),
    # A descriptor that only names the FIFO (O_PATH) cannot read it.
    dict(name="output is a FIFO that an O_PATH descriptor names", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": THREE, "out.fifo": FIFO}, inherit="path:out.fifo",
         needs=lambda: None if hasattr(os, "O_PATH") else "no O_PATH",
         feed=lambda d, tool: read_late(os.path.join(d, "out.fifo"), 0.3, b"ABCD"), lines=ok("in.dat", "out.fifo"),
         status=0, timeout=30),
    # `ulimit -n 100; exec 99<>f`: the last descriptor of the last batch.
    dict(name="output is the FIFO descriptor 99 reads, hard limit 100, no /proc", posix=True,
         args=["in.dat", "out.fifo"], files={"in.dat": MANY, "out.fifo": FIFO}, inherit="fifo:out.fifo@99",
         nofile=(100, 100), needs=lambda: unsharing() or sanitized(), hide=["/proc"],
         lines=[result("in.dat", "out.fifo", -2)], status=-2, timeout=20),
    # Standard input reads a FIFO of another tmpfs with the output FIFO's
    # inode number: not the output's reader.
    dict(name="output a FIFO with the inode number of the FIFO standard input reads", posix=True,
         args=["in.dat", "b/out.fifo"], files={"in.dat": THREE}, fixture=tmpfs_pair({"a/in.fifo": FIFO, "b/out.fifo": FIFO}),
         stdin="fifo:a/in.fifo", feed=lambda d, tool: read_late(os.path.join(d, "b/out.fifo"), 0.3, b"ABCD"),
         lines=ok("in.dat", "b/out.fifo"), status=0, timeout=30),
    # Standard input is the FIFO's writing end: the process holds no reading
    # end of it, and the FIFO's reader gets the data.
    dict(name="output is the FIFO standard input writes", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": THREE, "out.fifo": FIFO}, stdin="orphan-fifo:out.fifo",
         feed=lambda d, tool: read_late(os.path.join(d, "out.fifo"), 0.3, b"ABCD"), lines=ok("in.dat", "out.fifo"),
         status=0, timeout=30),
    dict(name="output is the file standard input reads", posix=True, args=["in.dat", "out.dat"],
         files={"in.dat": THREE, "out.dat": b"old"}, stdin="file:out.dat", lines=ok("in.dat", "out.dat"), status=0,
         after={"out.dat": b"ABCD"}),
    # The console's FIFO has lost its reader: opening it as the output would
    # wait for ever.
    dict(name="output is the FIFO standard output goes to", posix=True, args=["in.dat", "out.fifo"],
         files={"in.dat": THREE, "out.fifo": FIFO}, stdout="orphan-fifo:out.fifo", lines=None, status=-2, timeout=20),
    dict(name="a FIFO put in the output's place", posix=True, shim="fifo-swap:out.dat", args=["in.dat", "out.dat"],
         files={"in.dat": THREE}, lines=[result("in.dat", "out.dat", -2)], status=-2),
    # Loop devices over the other file.
    dict(name="output a loop device over the input", posix=True, args=["in.img", "out.blk"],
         files={"in.img": LOOP_IMAGE}, fixture=loops(("in.img", "out.blk")), lines=[result("in.img", "out.blk", -2)],
         status=-2),
    # Without /sys, where the system names the file under a loop device, the
    # device's own status still tells it.
    dict(name="output a loop device over the input, no /sys", posix=True, args=["in.img", "out.blk"],
         files={"in.img": LOOP_IMAGE}, fixture=loops(("in.img", "out.blk")), needs=unsharing, hide=["/sys"],
         lines=[result("in.img", "out.blk", -2)], status=-2),
    dict(name="input a loop device over the output", posix=True, args=["in.blk", "in.img"],
         files={"in.img": LOOP_IMAGE}, fixture=loops(("in.img", "in.blk")), lines=[result("in.blk", "in.img", -2)],
         status=-2),
    dict(name="output a loop device over a loop device over the input", posix=True, args=["in.img", "b.blk"],
         files={"in.img": LOOP_IMAGE}, fixture=loop_stack(2), lines=[result("in.img", "b.blk", -2)], status=-2),
    # Deeper than the holders kept of a file: taken for the input, the cautious way.
    dict(name="output the top of a stack of eight loop devices over the input", posix=True, args=["in.img", "h.blk"],
         files={"in.img": LOOP_IMAGE}, fixture=loop_stack(8), lines=[result("in.img", "h.blk", -2)], status=-2),
    # An input or a console that deep is refused before any output is opened:
    # a new output is not created.
    *[dict(name="input the top of a stack of nine loop devices, %s" % what, posix=True, args=["i.blk", out],
           files={"in.img": LOOP_IMAGE}, fixture=loop_stack(9), lines=[result("i.blk", out, -2)], status=-2)
      for what, out in (("over the output", "in.img"), ("into a new output", "new.dat"))],
    dict(name="console the top of a stack of nine loop devices", posix=True, args=["in.dat", "new.dat"],
         files={"in.dat": THREE, "console.img": bytes(512)}, fixture=loop_stack(9, image="console.img"),
         stdout="file:i.blk", lines=None, status=-2, after={"console.img": None}),
    dict(name="input a loop device over a loop device over the output", posix=True, args=["b.blk", "in.img"],
         files={"in.img": LOOP_IMAGE}, fixture=loop_stack(2), lines=[result("b.blk", "in.img", -2)], status=-2),
    dict(name="two loop devices over one file", posix=True, args=["a.blk", "b.blk"], files={"disk.img": LOOP_IMAGE},
         fixture=loops(("disk.img", "a.blk"), ("disk.img", "b.blk")), lines=[result("a.blk", "b.blk", -2)], status=-2),
    # Stacks no deeper than the holders keep (LOOP_LEVELS in
    # src/posix_file_identity.hpp), into a new output.
    *[dict(name="input the top of a stack of %s loop devices into a new output" % what, posix=True,
           args=[top, "new.dat"], files={"in.img": LOOP_IMAGE}, fixture=loop_stack(depth), lines=ok(top, "new.dat"),
           status=0, after={"new.dat": b"ABCD"})
      for what, depth, top in (("two", 2, "b.blk"), ("seven", 7, "g.blk"))],
    dict(name="input the top of a stack of eight loop devices into a new output", posix=True, args=["h.blk", "new.dat"],
         files={"in.img": LOOP_IMAGE}, fixture=loop_stack(8), lines=[result("h.blk", "new.dat", -2)], status=-2),
    # a.blk over f.img, b.blk over a.blk, then f.img's name removed: g.img,
    # a hard link, is the file a.blk holds. Each level is asked of its loop
    # device, not found by its name.
    *[dict(name="a stack of two loop devices over a file whose name was removed, %s" % what, posix=True,
           args=[inp, out], files={"f.img": LOOP_IMAGE}, fixture=STACK_OVER_REMOVED_NAME, lines=[result(inp, out, -2)],
           status=-2, after={"f.img": GONE, "g.img": LOOP_IMAGE})
      for what, inp, out in (("top into bottom", "b.blk", "a.blk"), ("the file into the top", "g.img", "b.blk"),
                             ("the top into the file", "b.blk", "g.img"))],
    # a.blk over f.img, whose name is removed (g.img, a hard link, keeps it):
    # the system names a.blk's file "f.img (deleted)", and a node of c.blk, a
    # loop device over c.img, is given that name. It is not what a.blk holds.
    dict(name="a loop device whose file's name now names another loop device", posix=True, args=["a.blk", "c.blk"],
         files={"f.img": LOOP_IMAGE, "c.img": bytes(512)}, fixture=NAME_MOVED_TO_ANOTHER_LOOP, lines=ok("a.blk", "c.blk"),
         status=0, after={"f.img": GONE, "g.img": LOOP_IMAGE, "c.img": b"ABCD" + bytes(508)}),
    # The same, the name "f.img (deleted)" a symbolic link to a file of
    # another file system (/dev/null): not followed either.
    dict(name="a loop device whose file's name now leads to another file system", posix=True,
         args=["a.blk", "new.dat"], files={"f.img": LOOP_IMAGE}, fixture=NAME_MOVED_TO_NULL, lines=ok("a.blk", "new.dat"),
         status=0, after={"f.img": GONE, "g.img": LOOP_IMAGE, "new.dat": b"ABCD"}),
    # A file system on a loop device fs.blk over disk.img, mounted on e: a
    # file of it lies on fs.blk and disk.img, which are refused as its
    # output and as its input, either way round; another file of it is not.
    *[dict(name="%s, a file system on a loop device" % what, posix=True, args=[inp, out], fixture=image_fs(more),
           lines=[result(inp, out, -2)], status=-2,
           after={"disk.img": image_intact, "e/in.dat": THREE, "e/out.dat": b"old"})
      for what, inp, out, more in (
          ("output the image that holds the input", "e/in.dat", "disk.img", False),
          ("input the image that holds the output", "disk.img", "e/out.dat", False),
          ("output the loop device that holds the input", "e/in.dat", "fs.blk", False),
          ("input the loop device that holds the output", "fs.blk", "e/out.dat", False),
          ("output another loop device over the image that holds the input", "e/in.dat", "x.blk", True))],
    dict(name="two files of one file system on a loop device", posix=True, args=["e/in.dat", "e/out.dat"],
         fixture=image_fs(), lines=ok("e/in.dat", "e/out.dat"), status=0,
         after={"disk.img": image_intact, "e/in.dat": THREE, "e/out.dat": b"ABCD"}),
    # Where the loop device cannot be opened, as for most users, its file is
    # found by the name the system gives it.
    *[dict(name="%s, a file system on a loop device that cannot be opened" % what, posix=True, shim="no-dev-loop",
           args=[inp, out], fixture=image_fs(), lines=[result(inp, out, status)], status=status,
           after={"disk.img": image_intact, "e/in.dat": THREE, "e/out.dat": b"ABCD" if status == 0 else b"old"})
      for what, inp, out, status in (("output the image that holds the input", "e/in.dat", "disk.img", -2),
                                     ("two files of it", "e/in.dat", "e/out.dat", 0))],
    # A file system in an image that lies in a file system on a loop device:
    # i/in.dat lies on b.blk, over o/inner.img, which lies on a.blk, over
    # outer.img. The device and the image at the bottom are refused as the
    # output and as the input, either way round.
    *[dict(name="%s, a file system in an image in a file system on a loop device" % what, posix=True,
           args=[inp, out], fixture=STACKED_FS, lines=[result(inp, out, -2)], status=-2,
           after={"outer.img": outer_intact, "o/inner.img": image_intact, "i/in.dat": THREE, "i/out.dat": b"old"})
      for what, inp, out in (("output the lower loop device", "i/in.dat", "a.blk"),
                             ("input the lower loop device", "a.blk", "i/out.dat"),
                             ("output the lower image", "i/in.dat", "outer.img"),
                             ("input the lower image", "outer.img", "i/out.dat"))],
    # The same where the loop devices cannot be opened, and outer.img's name
    # was removed (kept.img, a hard link, keeps it): a.blk's file is not
    # known, and only a.blk itself, the device i/in.dat lies on at the
    # bottom, tells.
    *[dict(name="%s, a file system in an image in a file system on a loop device over a removed name" % what,
           posix=True, shim="no-dev-loop", args=[inp, out], fixture=STACKED_FS_OVER_REMOVED_NAME,
           lines=[result(inp, out, -2)], status=-2,
           after={"kept.img": outer_intact, "o/inner.img": image_intact, "i/in.dat": THREE, "i/out.dat": b"old"})
      for what, inp, out in (("output the lower loop device", "i/in.dat", "a.blk"),
                             ("input the lower loop device", "a.blk", "i/out.dat"))],
    # The file system on p1.blk, which /sys shows as partition 1 of the loop
    # device disk.blk (the shim's loop-partition; p1.blk and p2.blk are loop
    # devices over parts of disk.img, as partitions 1 and 2 would be).
    *[dict(name="%s, a file system on a partition of a loop device" % what, posix=True,
           shim="loop-partition:disk.blk:p1.blk:p2.blk", args=[inp, out], fixture=PARTITION_FS,
           lines=[result(inp, out, status)], status=status,
           after={"disk.img": image_intact, "e/in.dat": THREE, "e/out.dat": b"old"})
      for what, inp, out, status in (("output the loop device that holds the input", "e/in.dat", "disk.blk", -2),
                                     ("input the loop device that holds the output", "disk.blk", "e/out.dat", -2),
                                     ("output another partition", "e/in.dat", "p2.blk", 0))],
    # A mirrored file and a loop device over another file of the mirror's
    # source folder, on a file system on a block device: no file below the
    # loop device has the mirrored file's inode number.
    dict(name="a mirrored file into a loop device over another file, through bindfs", posix=True,
         args=["mirror/in.dat", "x.blk"], files={"src/in.dat": THREE, "src/other.img": bytes(512)},
         fixture=BINDFS_AND_LOOP, lines=ok("mirror/in.dat", "x.blk"), status=0,
         after={"mirror/in.dat": THREE, "src/other.img": b"ABCD" + bytes(508), "mirror/other.img": b"ABCD" + bytes(508)}),
    # A loop device over a file, and the file's mirror: bindfs, or an
    # overlay's merged view of its lower file.
    *[dict(name="%s, through %s" % (what, kind), posix=True, args=[inp, out], fixture=loop_under(kind),
           lines=[result(inp, out, -2)], status=-2, after={src: LOOP_IMAGE, view: LOOP_IMAGE})
      for kind, src, view in (("bindfs", "src/in.img", "mirror/in.img"),
                              ("an overlay", "layers/lower/in.img", "merged/in.img"))
      for what, inp, out in (("output a loop device over the mirrored input", view, "x.blk"),
                             ("input a loop device over the mirrored output", "x.blk", view))],
]
