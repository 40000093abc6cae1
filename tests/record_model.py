"""Record streams for the end-to-end tests and the benchmark: a builder, a
reference model of the conversion that reads one record at a time, a 2-byte
length then the record's data, and the console text a run prints. Deliberately
plain and independent of the tool: it shares nothing with it."""

import collections
import re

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


# The console text, as str of ISO 8859-1 characters: encode it with "latin-1"
# where bytes are wanted.
USAGE = "KORVANDEL inputfile outputfile \n"
VERSION = "Copyright (c) 2026 les auteurs de KORVANDEL, Version 1.00 (01) \n"
BANNER = USAGE + VERSION  # the first two lines of every run

# The text of each fault's line, before the input offset it names.
SYNTAX_ERROR = "Erreur de syntaxe"  # the input ends inside a length field
OVERSIZED = "Erreur de d\xe9passement"  # a length field exceeds 4096
TRUNCATED = "Erreur d'article tronqu\xe9"  # a record's data is cut short
READ_FAILED = "Erreur de lecture"
WRITE_FAILED = "Erreur d'\xe9criture"


def result(inp, out, status):
    """The last line of a run: its arguments and its status."""
    return "R\xe9sultat KORVANDEL  %s %s = %d\n" % (inp, out, status)


def fault_line(text, offset):
    return "%s \xe0 %d \n" % (text, offset)


def syntax(offset):
    return fault_line(SYNTAX_ERROR, offset)


def oversized(offset):
    return fault_line(OVERSIZED, offset)


def truncated(offset):
    return fault_line(TRUNCATED, offset)


def read_failed(offset):
    return fault_line(READ_FAILED, offset)


def write_failed(offset):
    return fault_line(WRITE_FAILED, offset)


def any_offset(message):
    """A pattern for the message (one of the functions above) with any offset."""
    return re.compile(re.escape(message(0)).replace("0", "[0-9]+"))


def console_text(inp, out, status, fault=""):
    """The whole console of a run: the banner, the fault's line if any, the result."""
    return BANNER + fault + result(inp, out, status)
