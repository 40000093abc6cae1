"""Record streams for the end-to-end table and the benchmark: a builder, and a
reference model of the conversion that reads one record at a time, a 2-byte
length then the record's data. Deliberately plain and independent of the tool:
it shares nothing with it."""

import collections

LONGEST = 4096  # the longest record accepted, in data bytes


def rec(data):
    """One record: a 2-byte big-endian length, then the data."""
    return len(data).to_bytes(2, "big") + data


# What the model makes of a stream: the data of the records copied, the run
# status, and for a fault its kind ("syntax", "oversized", "truncated" or
# "write"; None for none) and the input offset its error line names.
Outcome = collections.namedtuple("Outcome", "data status fault offset")


def convert(stream, capacity=None):
    """The stream read one record at a time, into an output that takes capacity
    bytes (None: any number) and is then cut back to the records written whole."""
    pos = 0
    data = bytearray()
    while True:
        if len(stream) - pos < 2:
            if len(stream) - pos == 1:
                return Outcome(bytes(data), -3, "syntax", len(stream))
            return Outcome(bytes(data), 0, None, pos)
        n = int.from_bytes(stream[pos:pos + 2], "big")
        if n > LONGEST:
            return Outcome(bytes(data), -4, "oversized", pos + 2)
        if len(stream) - pos - 2 < n:
            return Outcome(bytes(data), -4, "truncated", len(stream))
        if n and capacity is not None and len(data) + n > capacity:
            return Outcome(bytes(data), -5, "write", pos)
        data += stream[pos + 2:pos + 2 + n]
        pos += 2 + n
