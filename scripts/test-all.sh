#!/usr/bin/env bash
# Builds KORVANDEL and runs every test:
#  1. the native build: unit, fault-injection, differential and end-to-end tests,
#     and the same end-to-end table against the 32-bit Windows executable under
#     wine when the MinGW cross-compiler and wine are here;
#  2. everything again built with AddressSanitizer and UndefinedBehaviorSanitizer;
#  3. the libFuzzer target, when clang is here: the committed seeds and crash
#     reproducers, then a bounded fuzzing run (FUZZ_SECONDS, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
fuzz_seconds=${FUZZ_SECONDS:-60}

windows_exe=""
if command -v i686-w64-mingw32-g++ >/dev/null && command -v wine >/dev/null; then
  cmake --preset windows
  cmake --build --preset windows
  windows_exe=$root/build/windows/korvandel.exe

  # A fresh 32-bit prefix and one wine server kept alive for the whole run:
  # every cold start of wine costs seconds.
  export WINEPREFIX=$root/build/wineprefix WINEARCH=win32 WINEDEBUG=-all
  rm -rf "$WINEPREFIX"
  timeout 600 wineboot -i </dev/null >/dev/null 2>&1
  timeout 60 wineserver -w || true
  timeout 60 wineserver -p
  trap 'timeout 60 wineserver -k || true' EXIT
  # Start wine's own services now, away from the tests' pipes, which they
  # would otherwise inherit and hold open.
  timeout 300 wine cmd /c exit </dev/null >/dev/null 2>&1
else
  echo "test-all: i686-w64-mingw32-g++ or wine missing: the Windows tests are skipped" >&2
fi

cmake --preset release -DKORVANDEL_WINDOWS_EXE="$windows_exe"
cmake --build --preset release
ctest --preset release

cmake --preset sanitize
cmake --build --preset sanitize
ctest --preset sanitize

if command -v clang++ >/dev/null; then
  cmake --preset fuzz -DKORVANDEL_FUZZ_SECONDS="$fuzz_seconds"
  cmake --build --preset fuzz
  ctest --preset fuzz
  grep -E '^(Done [0-9]+ runs|stat::new_units_added)' build/fuzz/Testing/Temporary/LastTest.log || true
else
  echo "test-all: clang++ missing: the fuzz target is skipped" >&2
fi
