"""Large files: inputs and outputs past 2 GiB and 4 GiB, whose sizes and
offsets no 32-bit count holds."""

import os

from data import FIFO, GEN_LENGTH, SPARSE_SIZE, THREE, ok
from fixtures import feed_generated, generated_output, make_sparse
from record_model import result, syntax, write_failed


def generated_case(what, limit):
    """A stream generated as it is read, into an output that the file-size
    limit cuts off past what."""
    return dict(name="file-size limit past %s, stream on /dev/stdin" % what, posix=True, args=["/dev/stdin", "out.dat"],
                files={"gen.fifo": FIFO}, stdin="fifo:gen.fifo", feed=lambda d, tool: feed_generated(d, limit),
                fsize=limit,
                lines=[write_failed(limit // GEN_LENGTH * (GEN_LENGTH + 2)), result("/dev/stdin", "out.dat", -5)],
                status=-5, after={"out.dat": generated_output(limit)}, timeout=120)


CASES = [
    dict(name="sparse input past 4 GiB", args=["big.dat", "out.dat"],
         setup=lambda d: make_sparse(os.path.join(d, "big.dat")),
         lines=[syntax(SPARSE_SIZE + 1), result("big.dat", "out.dat", -3)], status=-3,
         after={"big.dat": None, "out.dat": b""}, timeout=300),
    # Exactly 4 GiB: a size taken as 32 bits reads as an empty file.
    dict(name="existing output of 4 GiB replaced", args=["in.dat", "out.dat"], files={"in.dat": THREE},
         setup=lambda d: make_sparse(os.path.join(d, "out.dat"), SPARSE_SIZE), lines=ok("in.dat", "out.dat"),
         status=0, after={"out.dat": b"ABCD"}),
    generated_case("2 GiB", (2 << 30) + 1000),
    generated_case("4 GiB", (4 << 30) + 1000),
]
