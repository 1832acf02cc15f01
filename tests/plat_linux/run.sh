#!/bin/sh
# Runs the Linux platform's tests inside the network namespace the caller
# made (the kill switch's table and dummy devices stay there), with a
# session bus and an unlocked keyring of their own, and home, data and
# configuration folders in a scratch folder, so that nothing reaches the
# user's own keyring or desktop settings. GSettings keeps its values in
# memory in the test process.
set -eu
ip link set lo up
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  XDG_RUNTIME_DIR="$scratch/run" GSETTINGS_BACKEND=memory
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The keyring daemon ends with the bus it serves.
dbus-run-session -- sh -c \
  'printf "test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@"
