#!/usr/bin/env bash
# Builds KORVANDEL and runs every test:
#  1. the native build with the tests (the dev preset, warnings as errors): unit,
#     fault-injection, differential and end-to-end tests, the tool-only build,
#     the installed tree, the Debian package and lintian, the several-machines
#     recipe; the same end-to-end table against the 32-bit Windows executable
#     under wine and against a 32-bit Linux build, and the Windows zip; the
#     batch program's table natively and (korvandel-batch.exe) under wine; the
#     table also against s390x and armhf Linux builds under qemu-user;
#  2. everything again built with AddressSanitizer and UndefinedBehaviorSanitizer;
#  3. the libFuzzer target: the committed seeds and crash reproducers, then a
#     bounded fuzzing run (FUZZ_SECONDS, default 60).
#  4. the coverage build (scripts/coverage.sh): the tests that run the tool's
#     code once more, then each source's line and branch figures, printed and
#     not checked.
# The sources are also checked against .clang-format and .clang-tidy. A part
# whose tools are missing (MinGW and wine, g++-multilib, clang, clang-format,
# clang-tidy) is skipped with a note; with KORVANDEL_REQUIRE_ALL=1, as CI sets
# it, it fails the run instead. KORVANDEL_JOBS sets how many builds, tests and
# checks run at a time (default: every core). The run's scratch folders are
# under this checkout's build/ folder (or made by mkstemp or mkdtemp), so runs
# in two checkouts on one machine do not meet. The run stops at the first
# failure, and ends with a line per part (PASS, FAIL, SKIPPED or NOT RUN) and
# one overall PASS or FAIL.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
fuzz_seconds=${FUZZ_SECONDS:-60}
require_all=${KORVANDEL_REQUIRE_ALL:-0}
jobs=${KORVANDEL_JOBS:-$(nproc 2>/dev/null || echo 2)}

# The parts of the run, in order, and what became of each.
all_parts=(windows linux32 s390x armhf layout dev-build clang-tidy dev-tests sanitize fuzz coverage)
declare -A result=()
current=""
begin() { current=$1; }
passed() { result[$current]=PASS; current=""; }
skipped() { result[$1]=SKIPPED; }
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

missing() {
  if [ "$require_all" = 1 ]; then
    echo "test-all: $1 missing, and KORVANDEL_REQUIRE_ALL=1: failing" >&2
    exit 1
  fi
  echo "test-all: $1 missing: $2 skipped" >&2
  skipped "$current"
  current=""
}

windows_exe=""
windows_batch_exe=""
pipe_server_exe=""
share_check_exe=""
close_fails_exe=""
begin windows
if command -v i686-w64-mingw32-g++ >/dev/null && command -v wine >/dev/null; then
  # With the named-pipe server and the sharing check that the end-to-end
  # table runs beside it, and the test build whose closes fail.
  cmake --preset windows -DKORVANDEL_PIPE_SERVER=ON -DKORVANDEL_SHARE_CHECK=ON -DKORVANDEL_CLOSE_FAILS=ON
  cmake --build --preset windows -j "$jobs"
  windows_exe=$root/build/windows/korvandel.exe
  windows_batch_exe=$root/build/windows/korvandel-batch.exe
  pipe_server_exe=$root/build/windows/pipe_server.exe
  share_check_exe=$root/build/windows/share_check.exe
  close_fails_exe=$root/build/windows/korvandel_close_fails.exe

  # A fresh 32-bit prefix and one wine server kept alive for the whole run:
  # every cold start of wine costs seconds.
  export WINEPREFIX=$root/build/wineprefix WINEARCH=win32 WINEDEBUG=-all
  rm -rf "$WINEPREFIX"
  timeout 600 wineboot -i </dev/null >/dev/null 2>&1
  timeout 60 wineserver -w || true
  # The drives M: and N:, known to wine's mount manager from its start (it
  # gives no volume serial number for a drive mapped later): the end-to-end
  # table maps them to filesystems of its own.
  for drive in m n; do
    mkdir -p "$WINEPREFIX/drives/$drive"
    ln -s "../drives/$drive" "$WINEPREFIX/dosdevices/$drive:"
  done
  timeout 60 wineserver -p
  cleanup+=("timeout 60 wineserver -k")
  # Start wine's own services now, away from the tests' pipes, which they
  # would otherwise inherit and hold open.
  timeout 300 wine cmd /c exit </dev/null >/dev/null 2>&1
  passed
else
  missing "i686-w64-mingw32-g++ or wine" "the Windows tests are"
fi

linux32_exe=""
begin linux32
if echo 'int main() { return 0; }' | g++ -m32 -x c++ -o /dev/null - 2>/dev/null; then
  cmake --preset linux32
  cmake --build --preset linux32 -j "$jobs"
  linux32_exe=$root/build/linux32/korvandel
  passed
else
  missing "g++ -m32 (g++-multilib)" "the 32-bit Linux tests are"
fi

# Linux on other processors, run under qemu-user: s390x (big-endian) and armhf
# (32-bit ARM), built by clang with Debian's cross libraries.
s390x_exe=""
armhf_exe=""
for cross in "s390x s390x-linux-gnu qemu-s390x" "armhf arm-linux-gnueabihf qemu-arm"; do
  read -r preset triple qemu <<<"$cross"
  begin "$preset"
  if command -v "$qemu" >/dev/null && printf '#include <string>\nint main() { return int(std::string().size()); }\n' |
       clang++ --target="$triple" -static -x c++ -o /dev/null - 2>/dev/null; then
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    printf -v "${preset}_exe" %s "$root/build/$preset/korvandel"
    passed
  else
    missing "$qemu, or clang++ --target=$triple with Debian's $preset cross libraries" "the $preset tests are"
  fi
done

# The sources keep the layout of .clang-format.
sources() { find src batch tests bench fuzz -name '*.cpp' -o -name '*.hpp'; }
begin layout
if command -v clang-format >/dev/null; then
  sources | xargs clang-format --dry-run --Werror
  echo "test-all: the sources keep their layout"
  passed
else
  missing "clang-format" "the layout check is"
fi

begin dev-build
cmake --preset dev -DKORVANDEL_WINDOWS_EXE="$windows_exe" -DKORVANDEL_WINDOWS_PIPE_SERVER="$pipe_server_exe" \
  -DKORVANDEL_WINDOWS_BATCH_EXE="$windows_batch_exe" \
  -DKORVANDEL_WINDOWS_SHARE_CHECK="$share_check_exe" -DKORVANDEL_WINDOWS_CLOSE_FAILS="$close_fails_exe" \
  -DKORVANDEL_LINUX32_EXE="$linux32_exe" -DKORVANDEL_REQUIRE_ALL="$require_all" \
  -DKORVANDEL_S390X_EXE="$s390x_exe" -DKORVANDEL_ARMHF_EXE="$armhf_exe"
cmake --build --preset dev -j "$jobs"
passed

# The checks of .clang-tidy over what the dev build compiles (the Windows
# sources need MinGW's headers). Only its findings are shown, not its count of
# the warnings it did not report ("N warnings generated.").
begin clang-tidy
if command -v clang-tidy >/dev/null; then
  find src batch tests bench -name '*.cpp' ! -name '*windows*' -print0 |
    xargs -0 -n 1 -P "$jobs" clang-tidy -p build/dev --quiet 2>&1 |
    { grep -v -E '^[0-9]+ warnings? generated\.$' || true; }
  echo "test-all: clang-tidy is clean"
  passed
else
  missing "clang-tidy" "the static checks are"
fi

begin dev-tests
ctest --preset dev -j "$jobs"
passed

begin sanitize
cmake --preset sanitize -DKORVANDEL_REQUIRE_ALL="$require_all"
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"
passed

begin fuzz
if command -v clang++ >/dev/null; then
  cmake --preset fuzz -DKORVANDEL_FUZZ_SECONDS="$fuzz_seconds"
  cmake --build --preset fuzz -j "$jobs"
  ctest --preset fuzz -j "$jobs"
  grep -E '^(Done [0-9]+ runs|stat::new_units_added)' build/fuzz/Testing/Temporary/LastTest.log || true
  passed
else
  missing "clang++" "the fuzz target is"
fi

begin coverage
KORVANDEL_JOBS=$jobs bash scripts/coverage.sh
passed
