#!/usr/bin/env bash
# Builds KORVANDEL for every platform and runs every test: what CMake cannot
# do itself, the order of the presets and the wine prefix. In order: the
# builds for other platforms (windows, linux32, s390x, armhf), whose tools the
# dev build's tests then run; the dev preset, its build and its tests
# (ctest --preset dev); the sanitize preset and its tests; the fuzz preset,
# its seeds and a bounded fuzzing run (FUZZ_SECONDS, default 60); last the
# coverage figures (scripts/coverage.sh).
#
# A part whose tools are missing is skipped with a note, in the words of
# doc/DEVELOPING.md's list of them; with KORVANDEL_REQUIRE_ALL=1, as CI sets
# it, it fails the run instead. KORVANDEL_JOBS sets how many builds and tests
# run at a time (default: every core). The scratch folders are under this
# checkout's build/ folder, so runs in two checkouts on one machine do not
# meet. The run stops at the first failure, and ends with a line per part
# (PASS, FAIL, SKIPPED or NOT RUN) and one overall PASS or FAIL.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
fuzz_seconds=${FUZZ_SECONDS:-60}
require_all=${KORVANDEL_REQUIRE_ALL:-0}
jobs=${KORVANDEL_JOBS:-$(nproc 2>/dev/null || echo 2)}

all_parts=(windows linux32 s390x armhf dev sanitize fuzz coverage)
declare -A result=()
current=""
cleanup=()
finish() {
  local status=$? part state command
  local -A counts=([PASS]=0 [FAIL]=0 [SKIPPED]=0 ["NOT RUN"]=0)
  for command in "${cleanup[@]}"; do eval "$command" || true; done
  if [ -n "$current" ]; then
    result[$current]=FAIL
  fi
  echo
  for part in "${all_parts[@]}"; do
    state=${result[$part]:-NOT RUN}
    echo "test-all: $part: $state"
    counts[$state]=$((counts[$state] + 1))
  done
  echo "test-all: ${counts[PASS]} parts passed, ${counts[FAIL]} failed, ${counts[SKIPPED]} skipped," \
       "${counts[NOT RUN]} not run"
  if [ "$status" = 0 ]; then
    echo "test-all: PASS"
  else
    echo "test-all: FAIL"
  fi
  exit "$status"
}
trap finish EXIT

# What part needs, as doc/DEVELOPING.md lists it ("- `PART`: ...").
needs() {
  local line
  line=$(sed -n "s/^- \`$1\`: //p" doc/DEVELOPING.md)
  if [ -z "$line" ]; then
    echo "test-all: doc/DEVELOPING.md does not list what test-run part $1 needs" >&2
    exit 1
  fi
  echo "$line"
}
# Runs a test-run part, "$@" telling whether its tools are there.
part() {
  current=$1
  shift
  if "$@"; then
    "run_$current"
    result[$current]=PASS
  elif [ "$require_all" = 1 ]; then
    echo "test-all: $current needs $(needs "$current"), and KORVANDEL_REQUIRE_ALL=1: failing" >&2
    exit 1
  else
    echo "test-all: $current skipped: it needs $(needs "$current")" >&2
    result[$current]=SKIPPED
  fi
  current=""
}
have() { command -v "$1" >/dev/null; }
builds=()

have_windows() { have i686-w64-mingw32-g++ && have wine; }
run_windows() {
  # With the named-pipe server and the sharing check that the end-to-end
  # table runs beside it, and the test build whose closes fail.
  cmake --preset windows -DKORVANDEL_PIPE_SERVER=ON -DKORVANDEL_SHARE_CHECK=ON -DKORVANDEL_CLOSE_FAILS=ON
  cmake --build --preset windows -j "$jobs"
  builds+=("$root/build/windows")
  # A fresh 32-bit prefix and one wine server kept alive for the whole run:
  # every cold start of wine costs seconds.
  export WINEPREFIX=$root/build/wineprefix WINEARCH=win32 WINEDEBUG=-all
  rm -rf "$WINEPREFIX"
  timeout 600 wineboot -i </dev/null >/dev/null 2>&1
  timeout 60 wineserver -w || true
  # The drives M: and N:, known to wine's mount manager from its start (it
  # gives no volume serial number for a drive mapped later): one end-to-end
  # case maps them to filesystems of its own.
  for drive in m n; do
    mkdir -p "$WINEPREFIX/drives/$drive"
    ln -s "../drives/$drive" "$WINEPREFIX/dosdevices/$drive:"
  done
  timeout 60 wineserver -p
  cleanup+=("timeout 60 wineserver -k")
  # Start wine's own services now, away from the tests' pipes, which they
  # would otherwise inherit and hold open.
  timeout 300 wine cmd /c exit </dev/null >/dev/null 2>&1
}
part windows have_windows

have_linux32() { echo 'int main() { return 0; }' | g++ -m32 -x c++ -o /dev/null - 2>/dev/null; }
run_linux32() {
  cmake --preset linux32
  cmake --build --preset linux32 -j "$jobs"
  builds+=("$root/build/linux32")
}
part linux32 have_linux32

# Linux on other processors, built by clang with Debian's cross libraries and
# run under qemu-user (the toolchain's emulator).
have_cross() {
  have "$2" && printf '#include <string>\nint main() { return int(std::string().size()); }\n' |
    clang++ --target="$1" -static -x c++ -o /dev/null - 2>/dev/null
}
run_cross() {
  cmake --preset "$current"
  cmake --build --preset "$current" -j "$jobs"
  builds+=("$root/build/$current")
}
run_s390x() { run_cross; }
run_armhf() { run_cross; }
part s390x have_cross s390x-linux-gnu qemu-s390x
part armhf have_cross arm-linux-gnueabihf qemu-arm

# The dev build runs the tools of the platforms built above too, the layout
# check and clang-tidy among its tests.
run_dev() {
  local IFS=';'
  cmake --preset dev -DKORVANDEL_PLATFORM_BUILDS="${builds[*]}" -DKORVANDEL_REQUIRE_ALL="$require_all"
  cmake --build --preset dev -j "$jobs"
  ctest --preset dev -j "$jobs"
}
part dev true

run_sanitize() {
  cmake --preset sanitize -DKORVANDEL_REQUIRE_ALL="$require_all"
  cmake --build --preset sanitize -j "$jobs"
  ctest --preset sanitize -j "$jobs"
}
part sanitize true

run_fuzz() {
  cmake --preset fuzz -DKORVANDEL_FUZZ_SECONDS="$fuzz_seconds"
  cmake --build --preset fuzz -j "$jobs"
  ctest --preset fuzz -j "$jobs"
  grep -E '^(Done [0-9]+ runs|stat::new_units_added)' build/fuzz/Testing/Temporary/LastTest.log || true
}
part fuzz have clang++

run_coverage() { KORVANDEL_JOBS=$jobs bash scripts/coverage.sh; }
part coverage have gcovr
