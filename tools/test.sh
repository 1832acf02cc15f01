#!/usr/bin/env bash
# Installs what is missing, builds every preset once and runs every test: the
# native tests, the same under AddressSanitizer and UBSan, the App and
# lifecycle tests under ThreadSanitizer, the fuzzing harnesses for a fixed
# number of runs, the page in Chromium, and the portable and Windows tests
# under Wine. Exits non-zero when any test fails.
#
# Builds run one after the other and use both cores; the test suites, which
# mostly wait for child processes and the network, run beside the builds and
# the later steps in the background. Two suites that start the core stand-in on its fixed ports
# (the lifecycle and developer host tests, the Wine tests) each run in
# network and pid namespaces of their own, so they never meet. A background
# step's output is shown when it has ended, with its time.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash tools/bootstrap.sh
bash tools/windows-deps.sh

LOGS=test-output/steps
rm -rf "$LOGS" && mkdir -p "$LOGS"
status=0
declare -A pids

step() { echo; echo "=== $* (at ${SECONDS}s)"; }

# start NAME COMMAND...: runs a test step in the background, its output in
# $LOGS/NAME.log. finish NAME: waits for it and shows that output.
start() {
  local name="$1"
  shift
  (
    SECONDS=0
    rc=0
    "$@" || rc=$?
    echo "[$name: exit $rc after ${SECONDS}s]"
    exit $rc
  ) >"$LOGS/$name.log" 2>&1 &
  pids[$name]=$!
}
finish() {
  local rc=0
  wait "${pids[$1]}" || rc=$?
  step "$1"
  cat "$LOGS/$1.log"
  [ $rc -eq 0 ] || status=1
}

step "Linux build"
cmake --preset linux >/dev/null
cmake --build --preset linux
start "Linux tests" ctest --preset linux

step "ThreadSanitizer build (App, lifecycle and watchdog tests)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target app_tests lifecycle_tests

step "AddressSanitizer and UBSan build"
cmake --preset asan >/dev/null
cmake --build --preset asan

finish "Linux tests"
# The whole Linux suite again under ASan and UBSan, with fewer randomized
# interleaving runs: each takes about twice as long here.
start "Linux tests under ASan and UBSan" env ZK_RUNS=20 \
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --preset asan

step "Fuzzing build (clang, libFuzzer, ASan and UBSan)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

step "Windows build"
cmake --preset windows >/dev/null
cmake --build --preset windows
start "Windows tests under Wine" env ZK_IN_NETNS=1 unshare --net -- bash tools/wine-tests.sh

finish "Linux tests under ASan and UBSan"
# setarch -R: this kernel's address layout randomisation is too wide for TSan.
start "App, lifecycle and watchdog tests under ThreadSanitizer" env \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R ctest --preset tsan -R '^(app|lifecycle)_tests$'

step "Fuzzing: each harness for a fixed number of runs"
bash tools/fuzz.sh --ci || status=1

step "UI page: helpers under Node, the page in Chromium"
(cd tests/ui && npm ci --no-audit --no-fund --silent)
node --test tests/ui/ || status=1

finish "App, lifecycle and watchdog tests under ThreadSanitizer"
finish "Windows tests under Wine"

exit $status
