"""The inputs and expected results that the end-to-end cases share."""

import os

from record_model import convert, rec, result
from testlib import FIFO  # noqa: F401  (a FIFO made in the folder, in a case's files before)


EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples")


def example(name):
    with open(os.path.join(EXAMPLES, name), "rb") as f:
        return f.read()


R4096 = bytes((i * 7 + 3) & 0xFF for i in range(4096))
THREE = rec(b"ABC") + rec(b"") + rec(b"D")  # the data ABCD
PIECES = rec(b"first record") + rec(b"") + rec(bytes(range(256)) * 4) + rec(b"last")
PIECES_DATA = b"first record" + bytes(range(256)) * 4 + b"last"
CHUNK = rec(b"AB") + rec(b"") + rec(b"CD")  # the data ABCD
SPARSE_SIZE = 4 << 30  # then one byte: past every 32-bit count, signed or not


# The bytes k, k + 1, ... (modulo 256) from RAMP[k:], for k below 256 and up
# to 4096 of them.
RAMP = bytes(range(256)) * 18


def many_records():
    """About 4 MiB of records: runs of short ones and runs of 4096 bytes, across many blocks;
    record i's bytes count up from 7 * i."""
    lengths = [4096 - (i % 3) if (i // 200) % 2 else (i * 37) % 121 for i in range(2000)]
    datas = [RAMP[(i * 7) & 0xFF:((i * 7) & 0xFF) + n] for i, n in enumerate(lengths)]
    return b"".join(rec(d) for d in datas), b"".join(datas)


MANY, MANY_DATA = many_records()

LOOP_IMAGE = (THREE + bytes(512))[:512]  # records, then empty ones to the sector's end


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
GEN_CYCLE = b"".join(rec(RAMP[i:i + GEN_LENGTH]) for i in range(256))


def generated_data(first, count):
    """The data of records first to first + count - 1 of the generated stream."""
    return b"".join(RAMP[i & 0xFF:(i & 0xFF) + GEN_LENGTH] for i in range(first, first + count))


# For the full disks: 20 records of 4096 bytes, 3000 of 1000 bytes, each
# record's data unlike its neighbours'.
DISK_4096 = b"".join(rec(R4096[i:] + R4096[:i]) for i in range(20))
DISK_1000 = b"".join(rec((R4096[i % 251:] + R4096)[:1000]) for i in range(3000))
# The named pipes of this run (under wine: of its prefix).
PIPE_NAME = "korvandel-e2e-%d-" % os.getpid()
PIPE_PATH = "\\\\.\\pipe\\" + PIPE_NAME

# Stands, in a case's files after, for the console bytes expected of the run.
CONSOLE = object()

# Stands, in a case's files after, for a file of its files before that is gone.
GONE = object()
