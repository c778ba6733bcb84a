#!/usr/bin/env bash
# Whole runs of signature verification on one 256 MiB file: `minisign -V`
# beside our update_verify_tool, prehashed ("ED") and legacy ("Ed"), with wall
# time and peak memory from /usr/bin/time -v.
#
#   tests/bench/update_verify_timing.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [RUNS]}
runs=${2:-3}
tool="$build/tests/bench/update_verify_tool"
[ -x "$tool" ] || { echo "build the update_verify_tool target first" >&2; exit 2; }
work="$build/tests/bench/update-timing"
mkdir -p "$work"
file="$work/release-256MiB.bin"
[ -f "$file" ] || head -c $((256 * 1024 * 1024)) /dev/urandom > "$file"
minisign -G -W -f -p "$work/t.pub" -s "$work/t.key" > /dev/null
minisign -S -s "$work/t.key" -m "$file" -x "$work/ED.minisig" -t "version:1.0.3" > /dev/null
minisign -S -l -s "$work/t.key" -m "$file" -x "$work/Ed.minisig" -t "version:1.0.3" > /dev/null

measure() {
  local label=$1; shift
  for i in $(seq "$runs"); do
    /usr/bin/time -v "$@" > /dev/null 2> "$work/time.txt"
    wall=$(grep 'Elapsed (wall clock)' "$work/time.txt" | awk '{print $NF}')
    rss=$(grep 'Maximum resident set size' "$work/time.txt" | awk '{print $NF}')
    cpu=$(awk -F': ' '/User time|System time/ {s += $2} END {printf "%.2f", s}' "$work/time.txt")
    printf '%-28s run %d  wall %8s  cpu %6ss  peak RSS %7d KiB\n' "$label" "$i" "$wall" "$cpu" "$rss"
  done
}

cat "$file" > /dev/null  # into the page cache, so that every run reads it the same way
for alg in ED Ed; do
  measure "minisign -V ($alg)" minisign -V -q -m "$file" -x "$work/$alg.minisig" -p "$work/t.pub"
  measure "update_verify_tool ($alg)" "$tool" "$file" "$work/$alg.minisig" "$work/t.pub" 1.0.3
done
