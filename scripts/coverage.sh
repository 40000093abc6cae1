#!/usr/bin/env bash
# Builds the coverage preset, runs the tests that run the tool's code (not the
# ones that build and package other presets), and prints gcov's line and
# branch figures for each source of src/ as the tool and its libraries build
# it. It prints the figures; it checks none of them. KORVANDEL_JOBS sets how
# many builds and tests run at a time (default: every core). With --gcov-files
# it also leaves gcov's annotated sources (*.gcov, each branch's count) in
# build/coverage/gcov/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KORVANDEL_JOBS:-$(nproc 2>/dev/null || echo 2)}
keep=0
if [ "${1:-}" = --gcov-files ]; then
  keep=1
fi
command -v gcov >/dev/null || { echo "coverage: gcov missing" >&2; exit 1; }

cmake --preset coverage -DKORVANDEL_REQUIRE_ALL="${KORVANDEL_REQUIRE_ALL:-0}" >/dev/null
cmake --build --preset coverage -j "$jobs"
build=$PWD/build/coverage
# The counts of this run only. The batch program's tests are left out: the
# figures are the tool's, and one of them runs the batch as an unprivileged
# user, who cannot write the counts.
find "$build" -name '*.gcda' -delete
ctest --preset coverage -j "$jobs" -E '^(deb_package|deb_lintian|packages_reproducible|tool_only_build|install_tree|batch|batch_manual)$'

out=$build/gcov
rm -rf "$out"
mkdir -p "$out"
# Each source's object in the tool's own targets (the executable, the copy
# stage and the descriptor I/O), through gcov's JSON report. The edges that
# only an exception would take are left out: the tool throws none.
find "$build/CMakeFiles" -path '*/src/*.cpp.gcda' | sort | while read -r gcda; do
  (cd "$out" && gcov -b -j -t -o "$(dirname "$gcda")" "$gcda" 2>/dev/null)
  if [ "$keep" = 1 ]; then
    (cd "$out" && gcov -b -p -o "$(dirname "$gcda")" "$gcda" >/dev/null 2>&1)
  fi
done >"$out/report.jsonl"
python3 - "$PWD/src/" "$out/report.jsonl" <<'PY'
import json, sys
src, report = sys.argv[1], sys.argv[2]
lines, branches = {}, {}  # file -> {line: count}, file -> {(line, index): count}
decoder = json.JSONDecoder()
text = open(report).read()
pos = 0
while pos < len(text):
    while pos < len(text) and text[pos].isspace():
        pos += 1
    if pos == len(text):
        break
    doc, pos = decoder.raw_decode(text, pos)
    for f in doc["files"]:
        if not f["file"].startswith(src):
            continue
        name = f["file"][len(src):]
        for line in f["lines"]:
            n = line["line_number"]
            lines.setdefault(name, {})
            lines[name][n] = lines[name].get(n, 0) + line["count"]
            for i, b in enumerate(line["branches"]):
                if not b["throw"]:
                    key = (n, i)
                    branches.setdefault(name, {})
                    branches[name][key] = branches[name].get(key, 0) + b["count"]
print("%-24s %18s %18s" % ("source", "lines run", "branches taken"))
for name in sorted(lines):
    ran = sum(1 for c in lines[name].values() if c)
    b = branches.get(name, {})
    taken = sum(1 for c in b.values() if c)
    figure = "%d/%d %5.1f%%" % (taken, len(b), 100.0 * taken / len(b)) if b else "no branches"
    print("%-24s %18s %18s" % (name, "%d/%d %5.1f%%" % (ran, len(lines[name]), 100.0 * ran / len(lines[name])),
                                figure))
print("branches never taken (source:line, the branch's index on its line):")
for name in sorted(branches):
    for (n, i), c in sorted(branches[name].items()):
        if not c:
            print("  %s:%d #%d" % (name, n, i))
PY
