"""The Windows executable under wine: names in any script, named pipes as
input and output, the sharing of the files a run holds, volume serial
numbers, the exit status inside Windows."""

import os
import subprocess

from data import BLOCKS, MANY, MANY_DATA, PIPE_PATH, THREE, ok
from fixtures import SERIAL_DRIVES_PAIR, close_fails_missing, holding, pipe_server, pipe_server_ended, share_check
from record_model import convert, rec, result, syntax, write_failed

CASES = [
    dict(name="NUL to NUL", windows=True, args=["NUL", "NUL"], lines=ok("NUL", "NUL"), status=0),
    # A named pipe ends when its server goes, whichever way it leaves.
    *[dict(name="named pipe input whose server %s" % how, windows=True, args=[PIPE_PATH + mode, "out.dat"],
           files={"pipe.dat": MANY}, fixture=pipe_server(mode, mode), feed=lambda d, tool: pipe_server_ended(d),
           lines=ok(PIPE_PATH + mode, "out.dat"), status=0, after={"out.dat": MANY_DATA}, timeout=120)
      for mode, how in (("disconnect", "disconnects"), ("close", "closes its handle"))],
    # A pipe output is opened for writing only: a server that only reads
    # accepts no client that asks to read as well.
    dict(name="named pipe output whose server only reads", windows=True, args=["in.dat", PIPE_PATH + "read"],
         files={"in.dat": MANY}, fixture=pipe_server("read", "read", "piped.dat"),
         feed=lambda d, tool: pipe_server_ended(d), lines=ok("in.dat", PIPE_PATH + "read"), status=0,
         after={"piped.dat": MANY_DATA}, timeout=120),
    # Its reader takes 100,000 bytes and leaves, in the 25th record of 4096
    # bytes: the offset names that record.
    dict(name="named pipe output whose reader leaves", windows=True, args=["in.dat", PIPE_PATH + "leave"],
         files={"in.dat": BLOCKS}, fixture=pipe_server("leave", "read", "piped.dat", "100000"),
         feed=lambda d, tool: pipe_server_ended(d),
         lines=[write_failed(convert(BLOCKS, 100000).offset), result("in.dat", PIPE_PATH + "leave", -5)], status=-5,
         after={"piped.dat": convert(BLOCKS).data[:100000]}, timeout=120),
    # The first files of two fresh tmpfs mounts on the drives M: and N: have
    # one file index, but not one volume serial number.
    dict(name="input and output with one file index on two drives", windows=True, args=["m:/in.dat", "n:/out.dat"],
         fixture=SERIAL_DRIVES_PAIR, lines=ok("m:/in.dat", "n:/out.dat"), status=0,
         after={"m:/in.dat": THREE, "n:/out.dat": b"ABCD"}),
    # Names in any script are opened by their wide names; the result line
    # shows each in the ANSI code page (Windows-1252 here) as the narrow
    # argument vector holds it: '?' for a character without a fit, the fit of
    # a fullwidth one. A fullwidth letter's fit names another file.
    *[dict(name="name %s" % what, windows=True, args=[inp, out], files={inp: THREE, **other},
           lines=[result(shown_in, shown_out, 0)], status=0, after={out: b"ABCD"})
      for what, inp, out, shown_in, shown_out, other in (
          ("in Cyrillic", "\u0434.rec", "\u0432\u044b\u0432\u043e\u0434.dat", "?.rec", "?????.dat", {}),
          ("in CJK", "\u6570\u636e.rec", "\u8f93\u51fa.dat", "??.rec", "??.dat", {}),
          ("with blanks, in Cyrillic", "\u043f\u0430\u043f\u043a\u0430 1/\u0434 \u0434.rec",
           "\u043f\u0430\u043f\u043a\u0430 1/out file.dat", "????? 1/? ?.rec", "????? 1/out file.dat", {}),
          ("with fullwidth quotation marks", "x\uff02y z\uff02.rec", "out.dat", 'x"y z".rec', "out.dat", {}),
          ("with a fullwidth letter", "\uff41.rec", "out.dat", "a.rec", "out.dat", {"a.rec": rec(b"other")}),
      )],
    # A long name shows whole: 16000 characters, half the longest command line.
    dict(name="long missing input name", windows=True, args=["\u0434" * 16000 + ".rec", "out.dat"],
         lines=[result("?" * 16000 + ".rec", "out.dat", -2)], status=-2),
    # The same-file guard, by the same Cyrillic name and by the name in
    # other case.
    *[dict(name="output is the input by %s" % what, windows=True, args=["\u0434.rec", out],
           files={"\u0434.rec": THREE}, lines=[result("?.rec", shown_out, -2)], status=-2)
      for what, out, shown_out in (("a Cyrillic name", "\u0434.rec", "?.rec"),
                                   ("its name in other case", "\u0414.REC", "?.REC"))],
    # While a run waits on a named pipe, other processes may open the file it
    # holds for reading and writing, but neither delete nor rename it.
    dict(name="output shared while the run waits on its input", windows=True,
         args=[PIPE_PATH + "share-output", "out.dat"], files={"pipe.dat": MANY},
         fixture=share_check("output", "out.dat", "pipe.dat"), feed=lambda d, tool: pipe_server_ended(d),
         lines=ok(PIPE_PATH + "share-output", "out.dat"), status=0, after={"out.dat": MANY_DATA}, timeout=120),
    dict(name="input shared while the run waits on its output", windows=True,
         args=["in.dat", PIPE_PATH + "share-input"], files={"in.dat": MANY},
         fixture=share_check("input", "in.dat", "piped.dat"), feed=lambda d, tool: pipe_server_ended(d),
         lines=ok("in.dat", PIPE_PATH + "share-input"), status=0, after={"piped.dat": MANY_DATA}, timeout=120),
    # Another process holds the existing output, sharing only writing: the
    # run cannot open it for reading and writing, and does not take it for
    # a pipe opened for writing only.
    dict(name="output held by another process that shares only writing", windows=True, args=["in.dat", "out.dat"],
         files={"in.dat": THREE, "out.dat": b"held by another process"}, fixture=holding("out.dat"),
         lines=[result("in.dat", "out.dat", -2)], status=-2, timeout=60),
    # Closing reports a lost write: a test build of the tool whose closes
    # all fail, as wine's never do.
    *[dict(name="closing the output reports a lost write, %s" % what, windows=True, build="close-fails",
           args=["in.dat", "out.dat"], files={"in.dat": data}, needs=close_fails_missing,
           lines=[message, result("in.dat", "out.dat", status)], status=status, after={"out.dat": b"ABCD"})
      for what, data, message, status in (
          ("Windows", THREE, write_failed(len(THREE)), -5),
          ("Windows, after a failed run", THREE + b"\x00", syntax(len(THREE) + 1), -3))],
]


def check_errorlevel(tool, folder):
    """Inside Windows the exit status is the 32-bit run status: cmd shows -4 for
    a truncated record. tool is the wine command followed by the executable."""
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
    return []


# Checks that are no run of the tool alone, by name: check(tool, folder) in a
# fresh folder gives the problems.
CHECKS = {"exit status inside Windows": check_errorlevel}
