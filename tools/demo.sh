#!/usr/bin/env bash
# Builds the client for Linux and runs it on this machine: the developer host
# with a real App, against the service and core stand-ins on loopback.
# Open the printed address in a browser and log in with
#   user@example.com / correct horse
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash tools/bootstrap.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target devhost zelkorctl
DIR="${ZELKOR_DEMO_DIR:-$ROOT/build/demo}"
echo
echo "KestravaVPN demo: log in with user@example.com / correct horse (Ctrl+C stops it)."
exec bash tools/devworld.sh "$DIR" "${ZELKOR_DEMO_PORT:-8787}"
