#!/usr/bin/env bash
# Runs every benchmark of the Linux build. Not part of the tests: numbers,
# not verdicts.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
B="$ROOT/build/linux/bench"
echo "== subscription to config.yaml, ours against js-yaml and yaml (medians of 7)"
bash "$ROOT/bench/sub.sh"
echo "== configuration generator"
"$B/config_bench"
echo "== state snapshot and delay tests (core and service stand-ins, own network namespace)"
unshare --net --pid --mount --fork --mount-proc -- sh -c "ip link set lo up && exec '$B/lifecycle_bench'"
