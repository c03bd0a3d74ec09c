"""Shared pieces of the real-window tests and the start-up benchmark.

An Xvfb display of our own (-displayfd, so no display number is guessed), a
temporary HOME/XDG tree, WebKitWebDriver on a free loopback port, a minimal
W3C WebDriver client over HTTP, and a PNG decoder for screenshots. Standard
library only.
"""
import base64
import contextlib
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import zlib

TITLE = "Ambrel Codex（聚合安装）"
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


def read_text(path):
    """The file's text, or "" when it does not exist (yet)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_until(predicate, timeout=60.0, step=0.05, what="condition"):
    """Polls until predicate() is truthy; the timeout only bounds a hang."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"gave up waiting for {what}")
        time.sleep(step)


def stop_process(proc):
    """Asks a child to end, kills it after 10 s, and reaps it."""
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Xvfb:
    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            raise RuntimeError("Xvfb did not report a display")
        self.display = ":" + number

    def stop(self):
        stop_process(self.proc)


class Sandbox:
    """A temporary HOME with XDG folders; never the real home folder."""

    def __init__(self, display):
        self.root = tempfile.mkdtemp(prefix="ambrel-e2e-")
        self.env = dict(os.environ)
        for key in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GTK_USE_PORTAL"):
            self.env.pop(key, None)
        folders = {"HOME": "home", "XDG_DATA_HOME": "data", "XDG_CONFIG_HOME": "config",
                   "XDG_CACHE_HOME": "cache", "XDG_RUNTIME_DIR": "runtime", "TMPDIR": "tmp"}
        for key, name in folders.items():
            path = os.path.join(self.root, name)
            os.makedirs(path, mode=0o700)
            self.env[key] = path
        self.env["DISPLAY"] = display
        self.env["LIBGL_ALWAYS_SOFTWARE"] = "1"
        self.env["NO_AT_BRIDGE"] = "1"

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def free_port():
    with contextlib.closing(socket.socket(socket.AF_INET, socket.SOCK_STREAM)) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    def __init__(self, env, log_path, new_session=False):
        """new_session: the driver, and the programs it starts, in a session (and process group) of their own."""
        self.log = open(log_path, "wb")
        for _ in range(5):
            self.port = free_port()
            self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
                                         env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                         start_new_session=new_session)
            try:
                wait_until(self._ready, timeout=20, what="WebKitWebDriver")
                return
            except TimeoutError:
                self.proc.kill()
                self.proc.wait()
        raise RuntimeError("WebKitWebDriver did not start")

    def _ready(self):
        if self.proc.poll() is not None:
            raise TimeoutError("WebKitWebDriver exited")
        try:
            self.request("GET", "/status")
            return True
        except (urllib.error.URLError, ConnectionError):
            return False

    def request(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.code, e.read().decode(errors="replace")) from None

    def stop(self):
        stop_process(self.proc)
        self.log.close()


class WebDriverError(Exception):
    def __init__(self, status, text):
        super().__init__(f"HTTP {status}: {text}")
        self.status = status


NUDGE_START = """
if (!window.__ambrelScreenshotNudge) {
  const dot = document.createElement("div");
  dot.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;background:transparent;pointer-events:none";
  window.__ambrelScreenshotNudge = [dot, setInterval(() => {
    if (dot.isConnected) dot.remove(); else document.documentElement.appendChild(dot);
  }, 100)];
}
"""
NUDGE_STOP = """
const nudge = window.__ambrelScreenshotNudge;
if (nudge) { clearInterval(nudge[1]); nudge[0].remove(); delete window.__ambrelScreenshotNudge; }
"""


class Session:
    def __init__(self, driver, binary):
        self.driver = driver
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        value = driver.request("POST", "/session", caps)
        self.id = value["sessionId"]

    def call(self, method, path, body=None):
        return self.driver.request(method, f"/session/{self.id}{path}", body)

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def screenshot_png(self):
        """The page as the window shows it. The engine takes the picture after the page's next
        drawn frame, and in the program's software-drawn mode a page with nothing to draw (no
        animation, no change) draws none, so the request would wait for ever: while it waits, a
        transparent 1 x 1 element comes and goes in the page's corner every 100 ms, which makes
        the page draw frames with the same pixels."""
        self.execute(NUDGE_START)
        try:
            return base64.b64decode(self.call("GET", "/screenshot"))
        finally:
            self.execute(NUDGE_STOP)

    def find(self, css):
        return self.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT_KEY]

    def click(self, element):
        self.call("POST", f"/element/{element}/click", {})

    def delete(self):
        with contextlib.suppress(Exception):
            self.driver.request("DELETE", f"/session/{self.id}", timeout=30)


def page_rendered(session):
    return session.execute(
        "const r = document.getElementById('root');"
        "return document.readyState === 'complete' && !!r && r.childElementCount > 0;")


def decode_png(data):
    """Returns (width, height, channels, rows) of an 8-bit RGB or RGBA PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        elif kind == b"IEND":
            break
    width, height, depth, color, _, _, interlace = header
    if depth != 8 or color not in (2, 6) or interlace != 0:
        raise ValueError(f"unsupported PNG form depth={depth} color={color} interlace={interlace}")
    channels = 3 if color == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 0xFF
            elif f == 2:
                line[i] = (line[i] + b) & 0xFF
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, channels, rows


def distinct_colours(png):
    width, height, channels, rows = decode_png(png)
    colours = set()
    for row in rows[::4]:
        for x in range(0, width * channels, channels * 4):
            colours.add(row[x:x + 3])
    return colours


def process_children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def process_tree(pid):
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(process_children(p))
    return tree


def _proc_kib(path, field):
    """A "<field>: N kB" line of a /proc file, in KiB; 0 when the process is gone."""
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kib(pid):
    return _proc_kib(f"/proc/{pid}/status", "VmRSS")


def pss_kib(pid):
    """Proportional set size: shared pages split between the processes that map them."""
    return _proc_kib(f"/proc/{pid}/smaps_rollup", "Pss")


def process_start_epoch(pid):
    """When the process was started (seconds since the epoch, 1/CLK_TCK resolution)."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    ticks = int(stat[stat.rindex(")") + 2:].split()[19])
    with open("/proc/stat") as f:
        boot = next(int(line.split()[1]) for line in f if line.startswith("btime "))
    return boot + ticks / os.sysconf("SC_CLK_TCK")


def x11_window(display, title=TITLE):
    """Returns (window id, WM_NORMAL_HINTS text) of the mapped window titled title, or None."""
    env = dict(os.environ, DISPLAY=display, LC_ALL="C.UTF-8")
    tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True, text=True).stdout
    for line in tree.splitlines():
        line = line.strip()
        if f'"{title}"' in line and line.startswith("0x"):
            wid = line.split()[0]
            hints = subprocess.run(["xprop", "-id", wid, "WM_NORMAL_HINTS"], env=env,
                                   capture_output=True, text=True).stdout
            state = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True).stdout
            if "IsViewable" in state:
                return wid, hints, state
    return None
