#!/usr/bin/env bash
# The xargs batch recipe and its summary as the README gave them before
# korvandel-batch (commit 7567028), for the batch benchmark to measure against.
# Usage: xargs_recipe.sh SRC DST, with korvandel on the PATH. With
# KORVANDEL_BENCH_NO_SUMMARY=1 the summary is left out.
SRC=$1 DST=$2
# batch_summary STATUS: every input under $SRC by what its log in $DST says,
# then the batch's status, which it returns.
batch_summary() {
  local f log last ok=0 nfail=0 nstop=0 nrun=0 failed= stopped= unrun=
  while IFS= read -r -d '' f; do
    log=$DST/${f%.[Rr][Ee][Cc]}.log
    if [ ! -e "$log" ]; then
      nrun=$((nrun + 1)) unrun+="  $f"$'\n'
      continue
    fi
    last=$(tail -n 1 -- "$log" | LC_ALL=C sed -n 's/.* = \(-\{0,1\}[0-9][0-9]*\)$/\1/p')
    [ -s "$log" ] || last='empty log'
    case $last in
      0) ok=$((ok + 1)) ;;
      '') nstop=$((nstop + 1)) stopped+="  $f"$'\n' ;;
      *) nfail=$((nfail + 1)) failed+="  $f ($last)"$'\n' ;;
    esac
  done < <(find "$SRC" -iname '*.rec' ! -type d -printf '%P\0' 2>/dev/null | sort -z)
  printf 'converted: %d\nfailed: %d\n%sinterrupted: %d\n%snot run: %d\n%s' \
    "$ok" "$nfail" "$failed" "$nstop" "$stopped" "$nrun" "$unrun"
  echo "batch status: $1"
  return "$1"
}

export SRC DST
(
  set -o pipefail
  find "$SRC" -iname '*.rec' ! -type d -printf '%P\0' |
    xargs -0 -r -n 1 -P 4 sh -c '
      stem=${1%.[Rr][Ee][Cc]}
      mkdir -p "$DST/$(dirname -- "$1")" && korvandel "$SRC/$1" "$DST/$stem.dat" > "$DST/$stem.log" ||
        { echo "failed ($?): $1" >&2; exit 1; }' sh
)
status=$?
if [ "${KORVANDEL_BENCH_NO_SUMMARY:-0}" = 1 ]; then
  exit "$status"
fi
batch_summary "$status"
