#!/usr/bin/env bash
# The portable and Windows tests under Wine. tools/test.sh runs this in a
# network namespace of its own, with loopback and a device named ZELKOR up
# (for the TUN check), so nothing here touches the host's network. Windows
# get a display of their own (Xvfb); ctest arguments are passed on.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

if [ "${ZK_IN_NETNS:-}" = 1 ]; then
  ip link set lo up
  # A TUN device held open by a small process, as the core's would be. A
  # test changes devices by writing lines "<name> up|down" to want in
  # $ZK_TUN_CTL; the helper makes missing ones, then renames want to done.
  export ZK_TUN_CTL="$ROOT/build/windows/tunctl"
  rm -rf "$ZK_TUN_CTL" && mkdir -p "$ZK_TUN_CTL"
  python3 - <<'PY' &
import fcntl, os, socket, struct, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
devices = {}
def device(name, up):
    if name not in devices:
        devices[name] = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(devices[name], 0x400454CA, struct.pack("16sH", name.encode(), 0x0001 | 0x1000))
    flags = struct.unpack("16sH", fcntl.ioctl(s, 0x8913, struct.pack("16sH", name.encode(), 0)))[1]
    fcntl.ioctl(s, 0x8914, struct.pack("16sH", name.encode(), flags | 0x1 if up else flags & ~0x1))
device("ZELKOR", True)
ctl = os.environ["ZK_TUN_CTL"]
end = time.time() + 3600
while time.time() < end:
    want = os.path.join(ctl, "want")
    if os.path.exists(want):
        with open(want) as f:
            for line in f.read().split("\n"):
                if line.strip():
                    name, state = line.split()
                    device(name, state == "up")
        os.rename(want, os.path.join(ctl, "done"))
    time.sleep(0.05)
PY
  TUN_PID=$!
  for _ in $(seq 1 50); do ip link show ZELKOR >/dev/null 2>&1 && break; sleep 0.1; done
  export ZK_TEST_TUN=1
fi

export WINEPREFIX="$ROOT/build/windows/wineprefix" WINEDEBUG=-all
WINESERVER=/usr/lib/wine/wineserver
SVC="$ROOT/build/windows/service"
cleanup() {
  $WINESERVER -k </dev/null >/dev/null 2>&1 || true
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
  [ -n "${SVC_PID:-}" ] && kill "$SVC_PID" 2>/dev/null || true
  [ -n "${TUN_PID:-}" ] && kill "$TUN_PID" 2>/dev/null || true
  $WINESERVER -k </dev/null >/dev/null 2>&1 || true
}
trap cleanup EXIT

# The service stand-in for the WinHTTP tests and the whole client. Its test
# CA goes into the Wine prefix's own root store (below), never the host's.
rm -rf "$SVC" && mkdir -p "$SVC"
python3 tests/fixtures/service.py --certs "$SVC/certs" >"$SVC/out" 2>&1 </dev/null &
SVC_PID=$!
for _ in $(seq 1 300); do grep -q '^ready' "$SVC/out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$SVC/out" || { echo "service stand-in did not start:"; cat "$SVC/out"; exit 1; }
export ZK_TEST_SERVICE="$(awk '/^ready/ {print $2, $3, $4}' "$SVC/out")"

# A display for the windows, the tray and message boxes: the first free one.
for n in $(seq 90 189); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then DISP=$n; break; fi
done
Xvfb ":$DISP" -screen 0 1920x1080x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
XVFB_PID=$!
for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$DISP" ] && break; sleep 0.1; done
export DISPLAY=":$DISP"

# Start the Wine server and the prefix's services with their output sent
# away first: otherwise ctest waits on the pipe that Wine's helpers inherit.
# The prefix must exist before a persistent server can start in it; a server
# started on demand instead ends three seconds after its last program, and a
# test that starts in that moment finds its connection reset.
$WINESERVER -k </dev/null >/dev/null 2>&1 || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1 || true
  $WINESERVER -k </dev/null >/dev/null 2>&1 || true
  $WINESERVER -w </dev/null >/dev/null 2>&1 || true
fi
$WINESERVER -p </dev/null >/dev/null 2>&1 || { echo "wine-tests: the Wine server did not start"; exit 1; }
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
# No window manager runs on this display: windows Wine thinks managed wait
# two seconds for one each time they are hidden or destroyed.
/usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f </dev/null >/dev/null 2>&1
/usr/lib/wine/wine64 build/windows/tests/trust_ca.exe "Z:$SVC/certs/ca.pem" </dev/null
export ZK_SCREENSHOTS="$ROOT/test-output/screenshots"
mkdir -p "$ZK_SCREENSHOTS"
ctest --preset windows "$@"
