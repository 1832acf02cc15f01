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

step "App tests under ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target app_tests
# setarch -R: this kernel's address layout randomisation is too wide for TSan.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R ctest --preset tsan -R '^app_tests$' || status=1

step "Windows build and tests under Wine"
cmake --preset windows >/dev/null
cmake --build --preset windows
export WINEPREFIX="$ROOT/build/windows/wineprefix" WINEDEBUG=-all
WINESERVER=/usr/lib/wine/wineserver
# Start the Wine server with its output sent away first: otherwise ctest
# waits on the pipe that Wine's helpers inherit.
$WINESERVER -p </dev/null >/dev/null 2>&1 || true
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
ctest --preset windows || status=1
$WINESERVER -k </dev/null >/dev/null 2>&1 || true

exit $status
