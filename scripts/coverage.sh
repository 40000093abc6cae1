#!/usr/bin/env bash
# Builds the coverage preset, runs the tests that run the tool's code (not the
# ones that build and package other presets), and prints, through gcovr, the
# line and branch figures of each source of src/ as the tool and its
# libraries build it, then every branch that no test took, with its line. It
# prints the figures; it checks none of them. KORVANDEL_JOBS sets how many
# builds and tests run at a time (default: every core). With --gcov-files it
# also leaves the sources annotated with each line's and branch's count in
# build/coverage/gcov/index.html.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KORVANDEL_JOBS:-$(nproc 2>/dev/null || echo 2)}
keep=0
if [ "${1:-}" = --gcov-files ]; then
  keep=1
fi
command -v gcovr >/dev/null || { echo "coverage: gcovr missing (the Debian package gcovr)" >&2; exit 1; }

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
# The objects of the tool's own targets (the executable, the copy stage and
# the descriptor I/O), which sit in the build's top CMakeFiles folder. The
# edges that only an exception would take are left out: the tool throws none.
gcovr --root . --filter 'src/' --exclude-throw-branches -j "$jobs" --json "$out/coverage.json" "$build/CMakeFiles"
# The figures, from what that gathered: lines, then branches.
report=(gcovr --root . --add-tracefile "$out/coverage.json")
"${report[@]}"
"${report[@]}" --branches
if [ "$keep" = 1 ]; then
  "${report[@]}" --html-details "$out/index.html"
fi
python3 - "$out/coverage.json" <<'PY'
import json, sys
print("branches never taken (source:line, the branch's index on its line, the line):")
for f in sorted(json.load(open(sys.argv[1]))["files"], key=lambda f: f["file"]):
    with open(f["file"], encoding="utf-8") as source:
        text = source.read().split("\n")
    for line in f["lines"]:
        for i, branch in enumerate(line["branches"]):
            if not branch["count"]:
                print("  %s:%d #%d  %s" % (f["file"], line["line_number"], i, text[line["line_number"] - 1].strip()))
PY
