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
# The connection's rows: the state poll, the delay test, and the soak of the
# connected client (--soak=SECONDS, default 60; 600 for the goal).
SOAK=60
for arg in "$@"; do
  case "$arg" in --soak=*) SOAK="${arg#--soak=}" ;; esac
done
echo "== state poll and delay tests (core and service stand-ins, own network namespace)"
unshare --net --pid --mount --fork --mount-proc -- sh -c "ip link set lo up && exec '$B/lifecycle_bench'"
echo "== soak: the connected client with 1,000 nodes, polled once a second for $SOAK s"
unshare --net --pid --mount --fork --mount-proc -- sh -c "ip link set lo up && exec '$B/lifecycle_bench' --soak=$SOAK"
