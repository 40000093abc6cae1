"""The inputs and the outcomes that the batch rows share."""

import collections
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import record_model as m  # noqa: E402
from testlib import DIR, FIFO, link  # noqa: E402,F401

# Records of every kind, and streams with each of korvandel's faults.
GOOD = m.rec(b"alpha") + m.rec(b"") + m.rec(b"\x00\xff\r\n")
GOOD2 = m.rec(b"B" * 4096) + m.rec(b"b")
SYNTAX = m.rec(b"ok") + b"\x00"  # ends inside a length field: -3 at 5
OVERSIZED = m.rec(b"x") + b"\x10\x01"  # a length of 4097: -4 at 5
TRUNCATED = m.rec(b"x") + b"\x00\x09abc"  # data cut short: -4 at 8

# What the report says of an input: its state, its status field, its reason
# (the detail field) and, for a failure korvandel reported, the fault line of
# its log.
Outcome = collections.namedtuple("Outcome", "state status detail fault")
# A failure's detail that is korvandel's last line (its result line), which
# names the paths the batch gave it.
RESULT_LINE = "(the result line)"
# In a row's after: a file that the run does not make.
ABSENT = object()
CONVERTED = Outcome("converted", "0", "-", "")


def failed(status, detail):
    """A failure: the status and the reason; a reason that is a fault line of
    korvandel's (record_model.syntax(5)...) is its log's line too."""
    fault = detail if detail.endswith(" \n") else ""
    return Outcome("failed", str(status), detail.rstrip(" \n") if fault else detail, fault)


def not_run(reason):
    return Outcome("not-run", "-", reason, "")


def interrupted(reason):
    return Outcome("interrupted", "-", reason, "")


class OneOf(tuple):
    """Outcomes of which the report may give any one (a run that a signal may
    come before or after)."""


def one_of(*outcomes):
    return OneOf(outcomes)


