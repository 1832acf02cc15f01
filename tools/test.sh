#!/usr/bin/env bash
# Installs what is missing, builds the Linux and Windows targets and runs
# every test: the native tests, the App tests under ThreadSanitizer, and the
# portable tests cross-built for Windows under Wine. Exits non-zero when any
# test fails.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash tools/bootstrap.sh
bash tools/windows-deps.sh

step() { echo; echo "=== $*"; }

status=0

step "Linux build and tests"
cmake --preset linux >/dev/null
cmake --build --preset linux
ctest --preset linux || status=1

step "App, lifecycle and watchdog tests under ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target app_tests lifecycle_tests
# setarch -R: this kernel's address layout randomisation is too wide for TSan.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R ctest --preset tsan -R '^(app|lifecycle)_tests$' || status=1

step "Windows build and tests under Wine"
cmake --preset windows >/dev/null
cmake --build --preset windows
export WINEPREFIX="$ROOT/build/windows/wineprefix" WINEDEBUG=-all
WINESERVER=/usr/lib/wine/wineserver
SVC="$ROOT/build/windows/service"
CA_LINK=/usr/local/share/ca-certificates/zelkor-test-ca.crt
cleanup() {
  [ -n "${SVC_PID:-}" ] && kill "$SVC_PID" 2>/dev/null || true
  if [ -f "$CA_LINK" ]; then
    rm -f "$CA_LINK"
    update-ca-certificates --fresh >/dev/null 2>&1 || true
  fi
  $WINESERVER -k </dev/null >/dev/null 2>&1 || true
}
trap cleanup EXIT

# The service stand-in for the WinHTTP tests. Wine's WinHTTP trusts the
# system store, so the test CA goes there for this run only.
rm -rf "$SVC" && mkdir -p "$SVC"
python3 tests/fixtures/service.py --certs "$SVC/certs" >"$SVC/out" 2>&1 </dev/null &
SVC_PID=$!
for _ in $(seq 1 300); do grep -q '^ready' "$SVC/out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$SVC/out" || { echo "service stand-in did not start:"; cat "$SVC/out"; exit 1; }
export ZK_TEST_SERVICE="$(awk '/^ready/ {print $2, $3, $4}' "$SVC/out")"
cp "$SVC/certs/ca.pem" "$CA_LINK"
update-ca-certificates >/dev/null 2>&1

# Start the Wine server and the prefix's services with their output sent
# away first: otherwise ctest waits on the pipe that Wine's helpers inherit.
$WINESERVER -p </dev/null >/dev/null 2>&1 || true
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
ctest --preset windows || status=1

exit $status
