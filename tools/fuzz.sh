#!/usr/bin/env bash
# Runs the libFuzzer harnesses of tests/fuzz, built by the fuzz preset
# (cmake --preset fuzz && cmake --build --preset fuzz), one after the other.
#
#   tools/fuzz.sh --ci        each harness for a fixed number of runs from the
#                             committed seeds (what tools/test.sh runs)
#   tools/fuzz.sh [SECONDS [HARNESS...]]
#                             each harness (or those named) for SECONDS
#                             (default 1800), keeping what it learns in
#                             build/fuzz/corpus/<harness>
#
# A crash, hang or failed property is kept in test-output/fuzz/<harness>/ and
# makes the script exit non-zero; replay one with
#   build/fuzz/tests/fuzz/<harness>_fuzz <file>
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BIN=build/fuzz/tests/fuzz
SEEDS=tests/fuzz/corpus
HARNESSES=(sub_config json_rpc state api date_redact)
# Runs per harness in CI: under ten seconds each on a two-core machine.
declare -A CI_RUNS=([sub_config]=40000 [json_rpc]=60000 [state]=15000 [api]=60000 [date_redact]=100000)

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

mode=time
seconds=1800
if [ "${1:-}" = "--ci" ]; then mode=ci; elif [ -n "${1:-}" ]; then seconds="$1"; fi
[ $# -gt 1 ] && HARNESSES=("${@:2}")

status=0
for h in "${HARNESSES[@]}"; do
  out="test-output/fuzz/$h"
  mkdir -p "$out"
  if [ "$mode" = ci ]; then
    work="$(mktemp -d)"
    args=(-runs="${CI_RUNS[$h]}" -seed=1 "$work")
  else
    work="build/fuzz/corpus/$h"
    mkdir -p "$work"
    args=(-max_total_time="$seconds" "$work")
  fi
  echo "fuzz: $h (${args[0]})"
  "$BIN/${h}_fuzz" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$out/" "${args[@]}" "$SEEDS/$h" >"$out/log" 2>&1
  rc=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ *DONE)' "$out/log" | sed 's/^/  /'
  if [ $rc -ne 0 ]; then
    echo "fuzz: $h failed (exit $rc); its log: $out/log"
    grep -E -m5 'ERROR|property failed|runtime error|Test unit written' "$out/log" | sed 's/^/  /'
    status=1
  fi
  [ "$mode" = ci ] && rm -rf "$work"
done
exit $status
