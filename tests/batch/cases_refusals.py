"""The refusals: nothing is run, status 2, a message on standard error, no
report, DST left as it was (or not made)."""

from inputs import GOOD

ROWS = [
    dict(name="DST inside SRC", tree={"a.rec": GOOD}, args=["{src}", "{src}{sep}out"], status=2,
         stderr_has=[b"inside"]),
    dict(name="SRC inside DST", tree={"a.rec": GOOD}, src="dst/src", dst_before={"keep": b"k"}, status=2,
         stderr_has=[b"inside"], posix=True),
    dict(name="missing SRC", status=2, stderr_has=[b"no such folder"]),
    dict(name="two SRC folders named wrong", args=["only-one"], status=2, stderr_has=[b"two folders"]),
    dict(name="-j 0 refused", options=["-j", "0"], tree={"a.rec": GOOD}, status=2,
         stderr_has=[b"-j needs a number"]),
    dict(name="unknown option", options=["--frobnicate"], tree={"a.rec": GOOD}, status=2,
         stderr_has=[b"unknown option"]),
    # Without korvandel beside the batch or on the PATH: an error before
    # anything runs, no DST made.
    dict(name="missing korvandel", no_tool=True, tree={"a.rec": GOOD}, status=2,
         stderr_has=[b"not found", b"nothing was run"]),
]
