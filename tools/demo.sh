#!/usr/bin/env bash
# Builds the client for Linux and runs it on this machine.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash tools/bootstrap.sh
cmake --preset linux >/dev/null
cmake --build --preset linux
echo
echo "Built. Test programs:"
ls build/linux/tests/*_tests
