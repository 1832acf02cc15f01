#!/usr/bin/python3
"""The Linux client's window under Xvfb with a session bus of its own
(dbus-run-session), against the service and core stand-ins: the real
zelkor (as zelkor-dev, pointed at the stand-ins) shows the real page in
WebKitGTK, the page's title bar moves the frameless window, a whole visit
runs through the real bridge (tests/linux/journey.js: log in, connect in
browser mode, switch node, disconnect, a refused navigation, close to the
tray), a second start raises the first window (an automatic one does not),
and the application's quit action ends it cleanly. Screenshots of the
window go to test-output/linux-window/, with the client's memory.

Runs in network and pid namespaces of its own (tests/CMakeLists.txt): the
core stand-in takes the core's fixed ports.

    window_test.py ZELKOR_DEV SOURCE_DIR
"""
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

ZELKOR, ROOT = sys.argv[1], sys.argv[2]
OUT = os.path.join(ROOT, "test-output", "linux-window")
APP_ID = "com.kestravavpn.Zelkor"


def wait_for(what, fn, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = fn()
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def start_printing(cmd, **kw):
    """A child whose first line is 'ready ...' (the stand-ins); returns it and that line."""
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    line = p.stdout.readline()
    while line and not line.startswith("ready"):
        line = p.stdout.readline()
    if not line:
        raise AssertionError(f"{cmd[1]} did not start")
    threading.Thread(target=p.stdout.read, daemon=True).start()
    return p, line.split()


class Client:
    """zelkor-dev with its output followed line by line."""

    def __init__(self, args, env, log_path):
        self.lines = []
        self.cv = threading.Condition()
        self.log = open(log_path, "w")
        self.p = subprocess.Popen([ZELKOR] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, env=env)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.log.write(line)
            self.log.flush()
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()

    def step(self, name, timeout=60.0):
        """The text after 'step NAME' once the page has told it."""
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for line in self.lines:
                    if line.startswith("step timeout"):
                        raise AssertionError("the page gave up: " + line)
                    if line == "step " + name or line.startswith("step " + name + " "):
                        return line[len("step " + name):].strip()
                left = end - time.monotonic()
                if left <= 0 or self.p.poll() is not None:
                    raise AssertionError(f"no step {name!r}; client output:\n" + "\n".join(self.lines[-40:]))
                self.cv.wait(left)


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OUT, exist_ok=True)
        cls.w = tempfile.mkdtemp(prefix="zk-window-")
        w = cls.w
        cls.procs = []
        # A display of its own: Xvfb picks a free number and tells it.
        r, wfd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                pass_fds=(wfd,), stderr=subprocess.DEVNULL)
        os.close(wfd)
        cls.procs.append(xvfb)
        with os.fdopen(r) as f:
            cls.display = ":" + f.readline().strip()

        service, line = start_printing(["python3", os.path.join(ROOT, "tests/fixtures/service.py"),
                                        "--certs", os.path.join(w, "certs")])
        cls.procs.append(service)
        https, http = line[1], line[2]
        upstream, line = start_printing(["python3", os.path.join(ROOT, "tests/fixtures/core.py"), "upstream", "0"])
        cls.procs.append(upstream)
        up = line[1]
        sub = (f'proxies:\n- {{name: "香港 01 | IPLC", type: socks5, server: 127.0.0.1, port: {up}}}\n'
               f'- {{name: "日本 02", type: http, server: localhost, port: {up}}}\n')
        ctx = ssl.create_default_context(cafile=os.path.join(w, "certs", "ca.pem"))
        req = urllib.request.Request(f"https://localhost:{https}/_test/set", method="POST",
                                     data=json.dumps({"subscription": sub}).encode())
        urllib.request.urlopen(req, context=ctx).read()

        for d in ("bin", "data", "config", "home", "cache", "share"):
            os.makedirs(os.path.join(w, d))
        os.makedirs(os.path.join(w, "run"), mode=0o700)
        shutil.copy(os.path.join(ROOT, "tests/fixtures/core.py"), os.path.join(w, "bin", "zelkor-core"))
        os.chmod(os.path.join(w, "bin", "zelkor-core"), 0o755)
        for g in ("geoip.dat", "geosite.dat"):
            with open(os.path.join(w, "bin", g), "w") as f:
                f.write("stand-in\n")
        # Browser mode: the client sets the system proxy, never a TUN device.
        with open(os.path.join(w, "data", "settings.json"), "w") as f:
            f.write('{"mode": "browser"}')

        cls.env = dict(os.environ, DISPLAY=cls.display, HOME=os.path.join(w, "home"),
                       XDG_CONFIG_HOME=os.path.join(w, "config"), XDG_CACHE_HOME=os.path.join(w, "cache"),
                       XDG_DATA_HOME=os.path.join(w, "share"), XDG_RUNTIME_DIR=os.path.join(w, "run"),
                       # The desktop's settings in memory: the proxy the client sets never leaves the test.
                       GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1")
        cls.env.pop("WAYLAND_DISPLAY", None)
        cls.flags = ["--data", os.path.join(w, "data"), "--exe-dir", os.path.join(w, "bin"),
                     "--service", f"localhost:{https}", "--ca", os.path.join(w, "certs", "ca.pem"),
                     "--probe", f"127.0.0.1:{http}", "--lookup", f"localhost:{https}", "--support", "KestravaSupport"]

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.procs):
            p.kill()
            p.wait()
        shutil.rmtree(cls.w, ignore_errors=True)

    def x(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=self.env, capture_output=True, text=True).stdout.split()

    def visible_window(self):
        ids = self.x("search", "--onlyvisible", "--name", "^KestravaVPN$")
        return ids[0] if ids else None

    def geometry(self, wid):
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=self.env, capture_output=True,
                             text=True).stdout
        g = dict(l.split("=", 1) for l in out.split())
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def shot(self, wid, name):
        time.sleep(0.3)  # the last frame painted
        subprocess.run(["import", "-display", self.display, "-window", wid, os.path.join(OUT, name + ".png")],
                       env=self.env, check=True, capture_output=True)

    def rss_kb(self, pid):
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    @staticmethod
    def memory_detail(pid, top=10):
        """Resident, proportional and private memory of one process, and the
        mappings that hold the most of it."""
        roll = {}
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                k, _, rest = line.partition(":")
                if rest.strip().endswith("kB"):
                    roll[k] = int(rest.split()[0])
        by = {}
        name = None
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                parts = line.split()
                if not parts[0].endswith(":"):
                    name = parts[5] if len(parts) > 5 else "[anonymous]"
                elif parts[0] == "Rss:":
                    by[name] = by.get(name, 0) + int(parts[1])
        private = roll.get("Private_Clean", 0) + roll.get("Private_Dirty", 0)
        out = [f"  resident {roll.get('Rss', 0) // 1024} MB, proportional {roll.get('Pss', 0) // 1024} MB, "
               f"private {private // 1024} MB, anonymous {roll.get('Anonymous', 0) // 1024} MB",
               "  largest resident mappings:"]
        for k, v in sorted(by.items(), key=lambda kv: -kv[1])[:top]:
            out.append(f"    {v // 1024:4d} MB  {k}")
        return "\n".join(out) + "\n"

    def test_a_selftest_reports_the_linux_values(self):
        report = os.path.join(self.w, "selftest.json")
        p = subprocess.run([ZELKOR] + self.flags + ["--", "--selftest", report], env=self.env, timeout=60,
                           capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        with open(report) as f:
            r = json.load(f)
        self.assertEqual(r["appId"], APP_ID)
        self.assertTrue(r["display"])
        self.assertTrue(r["hwidOK"] and r["hwidStable"], r)
        self.assertTrue(r["secretRoundtrip"], r)
        self.assertTrue(r["secretDeleted"], r)
        self.assertEqual(r["corePath"], os.path.join(self.w, "bin", "zelkor-core"))
        self.assertNotIn("latestAPIErr", r)  # the service stand-in answered
        self.assertRegex(r["webkitgtk"], r"^2\.\d+\.\d+$")
        self.assertGreater(r["processes"], 0)

    def test_b_window_journey_second_start_and_quit(self):
        c = Client(self.flags + ["--script", os.path.join(ROOT, "tests/linux/journey.js")], self.env,
                   os.path.join(OUT, "client-output.txt"))
        try:
            self.journey(c)
        finally:
            if c.p.poll() is None:
                c.p.kill()
            c.p.wait()

    def journey(self, c):
        c.step("ready")
        wid = wait_for("the window", self.visible_window)
        x, y, width, height = self.geometry(wid)
        self.assertEqual((width, height), (960, 600), "frameless at 960 × 600")
        time.sleep(1)  # the first paint of a window just mapped
        self.shot(wid, "1-login")

        # The title bar moves the window: press, move, release.
        self.x("mousemove", str(x + 400), str(y + 16))
        time.sleep(0.2)
        self.x("mousedown", "1")
        c.step("pressed")
        time.sleep(0.4)  # the page's "win.drag" reaches the window
        for _ in range(10):
            self.x("mousemove_relative", "--", "12", "6")
            time.sleep(0.05)
        self.x("mouseup", "1")
        time.sleep(0.3)
        nx, ny, _, _ = self.geometry(wid)
        self.assertEqual((nx - x, ny - y), (120, 60), "the title bar's drag moves the window with the mouse")

        c.step("logged-in")
        self.shot(wid, "2-home")
        node = c.step("connected")
        self.shot(wid, "3-connected")
        rss = self.rss_kb(c.p.pid)
        self.assertEqual(node, "香港 01 | IPLC", "automatic selection shows the node in use")
        self.assertEqual(c.step("node"), "日本 02")
        self.shot(wid, "4-lines")
        c.step("disconnected")
        self.shot(wid, "5-disconnected")
        self.assertEqual(c.step("still-ours"), "home", "a navigation to another document is refused")
        c.step("closed")
        wait_for("the window hidden to the tray", lambda: self.visible_window() is None, 10)

        # A second start: with --autostart it leaves the first alone, else
        # it raises the first's window; both end at once with 0.
        second = subprocess.run([ZELKOR] + self.flags + ["--", "--autostart"], env=self.env, timeout=30,
                                capture_output=True, text=True)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        time.sleep(1)
        self.assertIsNone(self.visible_window(), "an automatic second start leaves the window hidden")
        second = subprocess.run([ZELKOR] + self.flags, env=self.env, timeout=30, capture_output=True, text=True)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        wid = wait_for("the first window raised by a second start", self.visible_window, 10)
        self.shot(wid, "6-raised")
        self.assertIsNone(c.p.poll(), "the first client still runs")

        rss_end = self.rss_kb(c.p.pid)
        detail = self.memory_detail(c.p.pid)
        with open(os.path.join(OUT, "memory.txt"), "w") as f:
            f.write(f"client process resident (without WebKit's web process): connected {rss // 1024} MB, "
                    f"at the end {rss_end // 1024} MB\n" + detail)
        print(f"client RSS: connected {rss} kB, at the end {rss_end} kB", flush=True)

        # Quit through the application's action, as the tray's quit item does.
        subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", "/com/kestravavpn/Zelkor",
                        "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"], env=self.env, check=True,
                       capture_output=True, timeout=30)
        self.assertEqual(c.p.wait(timeout=30), 0)
        with open(os.path.join(self.w, "data", "client.log"), encoding="utf-8") as f:
            log = f.read()
        self.assertEqual(log.count(" exit\n"), 1, log[-2000:])
        self.assertNotIn("message from another document", log)
        self.assertIn("webkitgtk: navigation cancelled", log)
        cores = subprocess.run(["pgrep", "-f", "zelkor-core"], capture_output=True, text=True).stdout.split()
        self.assertEqual(cores, [], "no core outlives the client")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
