#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz": clang-16 with libc++, ASan and UBSan)
# and runs each for a while on its seed corpus (tests/fuzz/corpus/TARGET) and
# the inputs of faults found before (tests/fuzz/regressions/TARGET). What the
# fuzzer adds goes to build/fuzz/corpus/TARGET, outside the repository; a crash
# input is written to build/fuzz/crashes/ and the script fails.
#
#   scripts/fuzz.sh                       every target, 20 s each
#   scripts/fuzz.sh --seconds 600         every target, 10 minutes each
#   scripts/fuzz.sh --seconds 60 zip      one target (name without "_fuzz")
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(url_policy manifest minisign bundle zip device updater_settings)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${TW_FUZZ_JOBS:-$(nproc)}"

# Larger inputs only where the format needs them (archives, signed files).
max_len() {
  case "$1" in
    zip) echo 65536 ;;
    minisign) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

status=0
summary=()
mkdir -p build/fuzz/crashes
for target in "${targets[@]}"; do
  binary=build/fuzz/tests/fuzz/${target}_fuzz
  work=build/fuzz/corpus/$target
  mkdir -p "$work"
  inputs=("$work" "tests/fuzz/corpus/$target")
  [ -d "tests/fuzz/regressions/$target" ] && inputs+=("tests/fuzz/regressions/$target")
  log=build/fuzz/$target.log
  echo "== $target: ${seconds} s"
  if ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      "$binary" -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build/fuzz/crashes/$target-" "${inputs[@]}" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
    tail -40 "$log"
  fi
  # The last status line: coverage, features and corpus; then the final stats.
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  corp=$(sed -nE 's/.* corp: ([0-9]+)\/([^ ]+).*/\1 inputs, \2/p' <<<"$last")
  execs=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+)/\1/p' "$log" | tail -1)
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log" | tail -1)
  summary+=("$(printf '%-17s %-6s %9s runs %7s exec/s  cov %5s  corpus %s' "$target" "$result" "${runs:-?}" \
    "${execs:-?}" "${cov:-?}" "${corp:-?}")")
done
printf '%s\n' "${summary[@]}"
exit $status
