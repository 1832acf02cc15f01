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

step "UI page: helpers under Node, the page in Chromium"
(cd tests/ui && npm ci --no-audit --no-fund --silent)
node --test tests/ui/ || status=1

step "Windows build and tests under Wine"
cmake --preset windows >/dev/null
cmake --build --preset windows
ZK_IN_NETNS=1 unshare --net -- bash tools/wine-tests.sh || status=1

exit $status
