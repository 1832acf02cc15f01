#!/usr/bin/env bash
# Builds the client for Linux and runs it on this machine against the
# service and core stand-ins on loopback. With a display, the real client:
# its window and its tray indicator (quit from the tray menu or Ctrl+C).
# Without one, the developer host with a real App: open the printed address
# in a browser. Log in with
#   user@example.com / correct horse
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash tools/bootstrap.sh
cmake --preset linux >/dev/null
DIR="${ZELKOR_DEMO_DIR:-$ROOT/build/demo}"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  cmake --build --preset linux --target zelkor-dev zelkorctl
  echo
  echo "KestravaVPN demo: the window opens; log in with user@example.com / correct horse."
  ZK_WORLD_CLIENT=window exec bash tools/devworld.sh "$DIR"
fi
cmake --build --preset linux --target devhost zelkorctl
echo
echo "KestravaVPN demo: log in with user@example.com / correct horse (Ctrl+C stops it)."
exec bash tools/devworld.sh "$DIR" "${ZELKOR_DEMO_PORT:-8787}"
