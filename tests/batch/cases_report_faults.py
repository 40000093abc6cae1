"""Rows that fail on today's batch: the report written through a link. They
run only with KORVANDEL_BATCH_OPEN_FAULTS=1 (tests/batch/table.py), until
the batch is mended; then they move to their theme. The reasons the rows
expect are proposals in the batch's wording."""

from cases_identities import hard_link
from inputs import GOOD, GOOD2, link

ROWS = [
    # The report is opened following a link: the input it leads to is cut
    # to nothing, filled with report lines and reported converted.
    dict(name="open fault: the report a link to an input", posix=True, tree={"a.rec": GOOD, "b.rec": GOOD2},
         dst_before={"korvandel-batch.tsv": link("../src/a.rec")}, status=2,
         stderr_has=[b"korvandel-batch.tsv"]),
    # A hard link is no symbolic link, and the report is cut before any run.
    dict(name="open fault: the report a hard link of an input", posix=True, tree={"a.rec": GOOD, "b.rec": GOOD2},
         setup=hard_link("a.rec", "korvandel-batch.tsv"), status=2, stderr_has=[b"korvandel-batch.tsv"]),
]
