#!/usr/bin/env bash
# Starts a whole client world on loopback: the service stand-in (HTTPS with a
# test CA), an upstream proxy as node server, the core stand-in installed as
# zelkor-core, and the developer host with a real App. Prints
#   service <https port> <http port>
#   ready http://127.0.0.1:<port>/<token>/
# and runs until stopped. Usage: tools/devworld.sh DIR [PORT]
# With ZK_WORLD_CLIENT=window the client is the real Linux one instead
# (zelkor-dev: its window and tray on this display), which prints
#   ready window
# and the world ends when it is quit.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
W="$1"
PORT="${2:-8787}"
mkdir -p "$W/bin" "$W/data" "$W/config"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT INT TERM

wait_for() {  # file, word
  for _ in $(seq 1 300); do grep -q "^$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "devworld: $1 did not say $2" >&2; cat "$1" >&2; exit 1
}

python3 "$ROOT/tests/fixtures/service.py" --certs "$W/certs" >"$W/service.out" 2>&1 &
pids+=($!)
python3 "$ROOT/tests/fixtures/core.py" upstream 0 >"$W/upstream.out" 2>&1 &
pids+=($!)
wait_for "$W/service.out" ready
wait_for "$W/upstream.out" ready
read -r _ HTTPS HTTP _ < "$W/service.out"
read -r _ UP < "$W/upstream.out"

cp "$ROOT/tests/fixtures/core.py" "$W/bin/zelkor-core"
chmod 755 "$W/bin/zelkor-core"
echo geoip > "$W/bin/geoip.dat"
echo geosite > "$W/bin/geosite.dat"
# Browser mode: the demo never brings a TUN device up on this machine.
[ -f "$W/data/settings.json" ] || echo '{"mode": "browser"}' > "$W/data/settings.json"

SUB=$(cat <<YAML
proxies:
- {name: "香港 01 | IPLC", type: socks5, server: 127.0.0.1, port: $UP}
- {name: "日本 02", type: http, server: localhost, port: $UP}
- {name: "美国 03", type: vless, server: us.example.com, port: 443, uuid: 0e3e5b3a}
YAML
)
python3 - "$HTTPS" "$W/certs/ca.pem" "$SUB" <<'PY'
import json, ssl, sys, urllib.request
port, ca, sub = sys.argv[1], sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
req = urllib.request.Request(f"https://localhost:{port}/_test/set", data=json.dumps({"subscription": sub}).encode(), method="POST")
urllib.request.urlopen(req, context=ctx).read()
PY

echo "service $HTTPS $HTTP"
if [ "${ZK_WORLD_CLIENT:-}" = window ]; then
  # The desktop's settings stay in memory: the system proxy that browser
  # mode sets never reaches this machine's desktop.
  echo "ready window"
  XDG_CONFIG_HOME="$W/config" GSETTINGS_BACKEND=memory "$ROOT/build/linux/client/zelkor-dev" --data "$W/data" \
    --exe-dir "$W/bin" --service "localhost:$HTTPS" --ca "$W/certs/ca.pem" --probe "127.0.0.1:$HTTP" \
    --lookup "localhost:$HTTPS" --support KestravaSupport &
  pids+=($!)
  wait "${pids[-1]}"
  exit
fi
XDG_CONFIG_HOME="$W/config" "$ROOT/build/linux/tools/devhost/devhost" --port "$PORT" --data "$W/data" --exe-dir "$W/bin" \
  --service "localhost:$HTTPS" --ca "$W/certs/ca.pem" --probe "127.0.0.1:$HTTP" --lookup "localhost:$HTTPS" \
  --support KestravaSupport &
pids+=($!)
wait "${pids[-1]}"
