#!/usr/bin/env python3
"""The real window under Xvfb, driven through WebKitWebDriver.

usage: test_window.py --testhost PATH --codex PATH --close-helper PATH

Everything runs in one temporary sandbox: its own Xvfb display, HOME and XDG
folders, a recording default handler for web links, a loopback HTTP provider.
"""
import argparse
import glob
import ctypes
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ARGS = None


class ProviderHandler(http.server.BaseHTTPRequestHandler):
    """A plain-http model list with the CORS header a provider sends; records every path."""
    paths = []

    def do_GET(self):
        ProviderHandler.paths.append(self.path)
        body = json.dumps({"data": [{"id": "model-a"}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class SlowMirrorHandler(http.server.BaseHTTPRequestHandler):
    """A mirror whose one package, 64 MiB, comes 64 KiB at a time until the client goes."""

    def do_GET(self):
        if self.path == "/manifest.json":
            url = f"http://127.0.0.1:{self.server.server_address[1]}/codex.zip"
            body = json.dumps({"tools": [{"toolId": "codex", "version": "26.1.0", "platform": "windows-x64",
                                          "packageUrl": url, "checksumSha256": "a" * 64}]}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        chunk = bytes(64 * 1024)
        self.send_response(200)
        self.send_header("Content-Length", str(1024 * len(chunk)))
        self.end_headers()
        try:
            for _ in range(1024):
                self.wfile.write(chunk)
                time.sleep(0.02)
        except OSError:
            pass

    def log_message(self, *args):
        pass


class StallingMirrorHandler(http.server.BaseHTTPRequestHandler):
    """A mirror whose one package, 64 MiB, stops after 2 MiB and holds the rest back until released."""
    release = threading.Event()

    def do_GET(self):
        if self.path == "/manifest.json":
            SlowMirrorHandler.do_GET(self)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(64 << 20))
        self.end_headers()
        try:
            self.wfile.write(bytes(2 << 20))
            self.wfile.flush()
            StallingMirrorHandler.release.wait(120)
        except OSError:
            pass

    def log_message(self, *args):
        pass


def write_zip(path, entries):
    """A ZIP of (name, text, executable) entries, made on Unix so that modes count."""
    with zipfile.ZipFile(path, "w") as z:
        for name, text, executable in entries:
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            z.writestr(info, text)


def tree(folder):
    """Every file below folder: its path relative to it and its text."""
    out = {}
    for top, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(top, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


def install_recording_handler(sandbox):
    """A .desktop default handler for web links and text files that appends each URI to a file."""
    record = sandbox.path("opened.txt")
    script = sandbox.path("record-open.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
    os.chmod(script, 0o755)
    apps = os.path.join(sandbox.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps)
    mimes = "x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/file;text/plain;"
    with open(os.path.join(apps, "ambrel-e2e-recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                f"Exec={script} %u\nMimeType={mimes}\nNoDisplay=true\n")
    with open(os.path.join(sandbox.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n")
        for mime in mimes.strip(";").split(";"):
            f.write(f"{mime}=ambrel-e2e-recorder.desktop\n")
    return record


def alive(pid):
    """True while the process runs (a zombie has ended)."""
    stat = harness.read_text(f"/proc/{pid}/stat")
    return bool(stat) and stat[stat.rindex(")") + 2] != "Z"


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = harness.Xvfb()
        cls.sandbox = harness.Sandbox(cls.xvfb.display)
        cls.record = install_recording_handler(cls.sandbox)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ProviderHandler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.driver = harness.WebDriver(cls.sandbox.env, cls.sandbox.path("webdriver.log"))
        cls.session = harness.Session(cls.driver, ARGS.testhost)
        harness.wait_until(lambda: harness.page_rendered(cls.session), what="the page to render")

    @classmethod
    def tearDownClass(cls):
        cls.session.delete()
        cls.driver.stop()
        cls.server.shutdown()
        cls.xvfb.stop()
        cls.sandbox.remove()

    def invoke(self, command, args):
        """Runs invoke in the page; returns ["ok", value] or ["err", value]."""
        return self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__AMBREL_BRIDGE__.invoke(arguments[0], arguments[1])"
            ".then(v => done(['ok', v]), e => done(['err', e]));", command, args)

    def test_window_is_fixed_size_with_the_title(self):
        found = harness.wait_until(lambda: harness.x11_window(self.xvfb.display), what="the window")
        _, hints, state = found
        self.assertIn("program specified minimum size: 980 by 720", hints)
        self.assertIn("program specified maximum size: 980 by 720", hints)
        self.assertIn("Width: 980", state)
        self.assertIn("Height: 720", state)

    def test_page_renders_from_the_embedded_assets(self):
        url = self.session.call("GET", "/url")
        self.assertTrue(url.startswith("ambrel://localhost/"), url)
        self.assertTrue(harness.page_rendered(self.session))
        colours = harness.distinct_colours(self.session.screenshot_png())
        self.assertGreater(len(colours), 2)

    def test_a_page_idle_for_seconds_is_photographed(self):
        # The pointer rests on the title, which has no hover look; then the page has nothing
        # to draw for seconds, and each screenshot still comes back at once.
        self.session.click(self.session.find("#app-title"))
        for _ in range(2):
            time.sleep(5)
            self.assertGreater(len(harness.distinct_colours(self.session.screenshot_png())), 2)

    def test_commands_resolve_and_reject_with_the_exact_texts(self):
        ok, greeting = self.invoke("greet", {"name": "Ann"})
        self.assertEqual(ok, "ok")
        self.assertTrue(greeting.startswith("Hello, Ann!"), greeting)
        self.assertEqual(self.invoke("Greet", {}), ["err", "Command Greet not found"])
        self.assertEqual(self.invoke("get_install_status", {"ignored": 1}),
                         ["ok", {"installed": False, "installed_version": None, "available_version": None,
                                 "message": "尚未检测本地安装状态。"}])
        self.assertEqual(self.invoke("plugin:window|close", {}),
                         ["err", "Command plugin:window|close not allowed by ACL"])
        self.assertEqual(self.invoke("read_mirror_manifest", {})[0], "err")

    def test_slow_then_quick_answer_in_order_while_the_window_paints(self):
        gate = self.sandbox.path("release-slow")
        self.session.execute(
            "window.__e2eOrder = [];"
            "const b = window.__AMBREL_BRIDGE__;"
            "b.invoke('e2e_wait_for_file', {path: arguments[0]}).then(v => window.__e2eOrder.push('slow:' + v));"
            "b.invoke('greet', {name: 'Q'}).then(v => window.__e2eOrder.push('quick'));", gate)
        # The command thread is blocked; the main thread still answers WebDriver and paints.
        png = self.session.screenshot_png()
        self.assertGreater(len(harness.distinct_colours(png)), 2, "the screenshot is blank")
        self.assertEqual(self.session.execute("return window.__e2eOrder;"), [])
        open(gate, "w").close()
        order = harness.wait_until(
            lambda: (lambda o: o if len(o) == 2 else None)(self.session.execute("return window.__e2eOrder;")),
            what="both replies")
        self.assertEqual(order, ["slow:released", "quick"])

    def test_event_reaches_the_listener_before_the_reply(self):
        log = self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const b = window.__AMBREL_BRIDGE__; const log = [];"
            "const h = b.transformCallback(e => log.push(e.event + ':' + JSON.stringify(e.payload)));"
            "b.invoke('plugin:event|listen', {event: 'e2e-event', target: {kind: 'Any'}, handler: h})"
            ".then(id => b.invoke('e2e_emit', {event: 'e2e-event', payload: {n: 1}})"
            "  .then(r => { log.push('reply:' + r); return id; }))"
            ".then(id => { b.unregisterListener('e2e-event', id);"
            "  return b.invoke('plugin:event|unlisten', {event: 'e2e-event', eventId: id}); })"
            ".then(() => b.invoke('e2e_emit', {event: 'e2e-event', payload: {n: 2}}))"
            ".then(r => { log.push('reply:' + r); done(log); }, e => done(['failed', String(e)]));")
        self.assertEqual(log, ['e2e-event:{"n":1}', "reply:emitted", "reply:emitted"])

    def test_page_fetches_a_plain_http_provider(self):
        url = f"http://127.0.0.1:{self.server.server_address[1]}/v1/models"
        result = self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0]).then(r => r.json()).then(j => done(j.data[0].id), e => done('failed: ' + e));",
            url)
        self.assertEqual(result, "model-a")

    def test_assets_are_served_with_their_types_and_no_policy_header(self):
        heads = self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "Promise.all(arguments[0].map(p => fetch(p).then(r => [p, r.status, r.headers.get('content-type'),"
            " r.headers.get('content-security-policy')])))"
            ".then(done, e => done('failed: ' + e));",
            ["/", "/assets/index-CjLgqJTq.js", "/assets/index%2DIQqkm0IT.css", "/nothing-here"])
        self.assertEqual([h[1] for h in heads], [200, 200, 200, 200])
        self.assertEqual([h[2].split(";")[0] for h in heads],
                         ["text/html", "text/javascript", "text/css", "text/html"])
        self.assertEqual([h[3] for h in heads], [None, None, None, None])

    def test_navigation_away_and_new_windows_are_refused(self):
        before = self.session.call("GET", "/url")
        target = f"http://127.0.0.1:{self.server.server_address[1]}/navigated"
        opened = self.session.execute(
            "const w = window.open(arguments[0], '_blank'); location.href = arguments[0]; return w === null;",
            target)
        self.assertTrue(opened)
        self.assertEqual(self.invoke("greet", {"name": "still here"})[0], "ok")
        self.assertEqual(self.session.call("GET", "/url"), before)
        self.assertNotIn("/navigated", ProviderHandler.paths)
        self.assertEqual(len(self.session.call("GET", "/window/handles")), 1)

    def test_blank_links_go_to_the_default_handler_for_web_schemes_only(self):
        self.session.execute(
            "for (const [id, href] of arguments[0]) {"
            "  const a = document.createElement('a'); a.id = id; a.href = href; a.target = '_blank';"
            "  a.textContent = id; a.style.cssText = 'position:fixed;left:10px;z-index:99999;"
            "background:#fff;padding:4px;top:' + (10 + 30 * document.querySelectorAll('a[id^=e2e]').length) + 'px';"
            "  document.body.appendChild(a); }",
            [["e2e-file", "file:///etc/hostname"], ["e2e-https", "https://example.invalid/docs?x=1"]])
        before = self.session.call("GET", "/url")
        # The file: link first: if it reached the opener it would be recorded before the https one.
        self.session.click(self.session.find("#e2e-file"))
        self.session.click(self.session.find("#e2e-https"))
        harness.wait_until(lambda: harness.read_text(self.record).strip(), what="the recorded URL")
        self.assertEqual(harness.read_text(self.record).splitlines(), ["https://example.invalid/docs?x=1"])
        self.assertEqual(self.session.call("GET", "/url"), before)
        self.assertEqual(len(self.session.call("GET", "/window/handles")), 1)

    def test_module_calls_are_answered_while_a_command_runs(self):
        gate = self.sandbox.path("release-held")
        self.session.execute(
            "window.__e2eHeld = {log: []};"
            "const b = window.__AMBREL_BRIDGE__, held = window.__e2eHeld;"
            "b.invoke('e2e_wait_for_file', {path: arguments[0]}).then(v => held.log.push('held:' + v));"
            "b.invoke('plugin:opener|open_url', {url: 'https://example.invalid/while-held'})"
            "  .then(() => held.opened = true, e => held.opened = 'failed: ' + e);"
            "const h = b.transformCallback(e => held.log.push('event:' + JSON.stringify(e.payload)));"
            "b.invoke('plugin:event|listen', {event: 'e2e-held', target: {kind: 'Any'}, handler: h})"
            "  .then(id => held.listened = id, e => held.listened = 'failed: ' + e);"
            "b.invoke('e2e_emit', {event: 'e2e-held', payload: {n: 7}}).then(v => held.log.push('emit:' + v));",
            gate)
        try:
            # Both module calls are answered while the command thread is still held.
            state = harness.wait_until(
                lambda: (lambda h: h if h.get("opened") is not None and h.get("listened") is not None else None)(
                    self.session.execute("return window.__e2eHeld;")),
                timeout=30, what="the module calls during a held command")
            self.assertIs(state["opened"], True)
            self.assertIsInstance(state["listened"], int)
            self.assertEqual(state["log"], [])
            harness.wait_until(lambda: "https://example.invalid/while-held" in harness.read_text(self.record),
                               what="the URL at the default handler")
        finally:
            open(gate, "w").close()
        log = harness.wait_until(
            lambda: (lambda o: o if len(o) == 3 else None)(self.session.execute("return window.__e2eHeld.log;")),
            what="the held command, the event and the emit reply")
        # The held reply and the next command's event travel separately; the
        # event comes before its own command's reply.
        self.assertEqual(sorted(log), sorted(["held:released", 'event:{"n":7}', "emit:emitted"]))
        self.assertLess(log.index('event:{"n":7}'), log.index("emit:emitted"))

    def test_the_run_key_is_out_of_page_reach(self):
        found = self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const seen = []; let busy = false;"
            "const note = v => { if (busy) return; busy = true;"
            "  try { seen.push(typeof v === 'string' ? v : JSON.stringify(v)); }"
            "  catch (e) { seen.push(String(e)); } finally { busy = false; } };"
            "for (const name of ['key', 'args', 'bytes', 'command', 'detail', 'resolve']) {"
            "  Object.defineProperty(Object.prototype, name, {configurable: true,"
            "    set(v) { note(this); note(v); Object.defineProperty(this, name, {value: v, writable: true,"
            "      enumerable: true, configurable: true}); }}); }"
            "Object.prototype.toJSON = function () { note(Object.assign({}, this)); return this; };"
            "Array.prototype.toJSON = function () { note(Array.from(this)); return Array.from(this); };"
            "const hook = e => note(e.detail);"
            "document.addEventListener('ambrel-bridge-call', hook, true);"
            "document.addEventListener('ambrel-bridge-reply', hook, true);"
            "const b = window.__AMBREL_BRIDGE__;"
            "const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ambrel;"
            "Promise.all([b.invoke('greet', {name: 'K'}), b.invoke('greet', new Uint8Array([1, 2]))"
            "  .catch(e => e)]).then(r => {"
            "  for (const name of ['key', 'args', 'bytes', 'command', 'detail', 'resolve'])"
            "    delete Object.prototype[name];"
            "  delete Object.prototype.toJSON; delete Array.prototype.toJSON;"
            "  done({seen: seen, replies: r, handler: typeof handler}); },"
            "  e => done({failed: String(e)}));")
        self.assertNotIn("failed", found)
        self.assertTrue(found["replies"][0].startswith("Hello, K!"), found["replies"])
        self.assertIn("bytes payload", found["replies"][1])
        self.assertTrue(found["seen"], "the hooks saw nothing at all")
        for text in found["seen"]:
            self.assertNotRegex(text, r"[0-9a-f]{32}|\"key\"")
        # Page code cannot reach the message handler in any frame.
        self.assertEqual(found["handler"], "undefined")

    def test_srcdoc_frames_never_load(self):
        result = self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const plain = document.createElement('iframe');"
            "plain.srcdoc = '<p id=inside>srcdoc</p>';"
            "const boxed = document.createElement('iframe');"
            "boxed.setAttribute('sandbox', 'allow-scripts');"
            "boxed.srcdoc = '<script>parent.postMessage(\"boxed ran\", \"*\")<\\/script>';"
            "const messages = []; window.addEventListener('message', e => messages.push(String(e.data)));"
            "document.body.append(plain, boxed);"
            "setTimeout(() => { const d = plain.contentDocument;"
            "  done({inside: !!(d && d.getElementById('inside')), messages: messages,"
            "        greet: null}); }, 1500);")
        self.assertFalse(result["inside"])
        self.assertEqual(result["messages"], [])
        self.assertEqual(self.invoke("greet", {"name": "after frames"})[0], "ok")

    def test_lone_surrogates_in_page_text_reach_the_command(self):
        reply = self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__AMBREL_BRIDGE__.invoke('greet', {name: 'a\\ud800b\\udc00'})"
            ".then(v => done(['ok', v]), e => done(['err', e]));")
        self.assertEqual(reply[0], "ok", reply)
        self.assertTrue(reply[1].startswith("Hello, a\ufffdb\ufffd!"), reply[1])

    def test_window_close_from_the_page_keeps_the_program(self):
        self.session.execute("window.close();")
        self.assertEqual(self.invoke("greet", {"name": "still open"})[0], "ok")
        self.assertEqual(len(self.session.call("GET", "/window/handles")), 1)
        self.assertIsNotNone(harness.x11_window(self.xvfb.display))


    def test_open_codex_survives_a_devtools_peer_sending_deep_json(self):
        # The packaged app is a hostile peer: the menu localiser's replies carry
        # an error nested 100000 levels deep, the page localiser's a report of
        # that depth. Both are refused; the program goes on answering.
        app = os.path.join(self.sandbox.env["XDG_DATA_HOME"], "OpenAI", "CodexApp", "codex-app")
        os.makedirs(os.path.dirname(app), exist_ok=True)
        shutil.copy(ARGS.deep_json_peer, app)
        log = os.path.join(self.sandbox.env["XDG_DATA_HOME"], "Ambrel Codex", "logs", "codex-open.jsonl")
        host = [p for p in harness.process_children(self.driver.proc.pid)
                if harness.read_text(f"/proc/{p}/comm").startswith("ambrel-codex")]
        self.assertEqual(len(host), 1)
        peer = None
        try:
            self.assertEqual(self.invoke("open_codex", {}), ["ok", None])
            events = lambda: [json.loads(line) for line in harness.read_text(log).splitlines() if line]
            started = [e for e in events() if e["event"] == "open_codex.enhanced_activate_ok"]
            self.assertEqual(len(started), 1)
            peer = started[0]["payload"]["processId"]

            def refused_and_reported():
                if not alive(host[0]):
                    raise AssertionError("the window program ended")
                found = events()
                # (Attempts before the peer listens fail to connect.)
                refused = [e for e in found if e["event"] == "codex_localizer.retry"
                           and e["payload"]["name"] == "native-menu"
                           and e["payload"]["message"] == "解析 Codex 汉化响应失败: JSON nested deeper than 128 levels"]
                successes = [e["payload"] for e in found if e["event"] == "codex_localizer.success"]
                return len(refused) >= 2 and successes

            successes = harness.wait_until(refused_and_reported, what="the localisers' events")
            self.assertEqual([(s["name"], s["report"]) for s in successes],
                             [("renderer-locale", {"status": "no-report"})])
            self.assertTrue(alive(host[0]))
            self.assertEqual(self.invoke("greet", {"name": "Ann"})[0], "ok")
        finally:
            if peer:
                os.killpg(peer, signal.SIGKILL)  # the app runs as its own session
            os.remove(app)

class LabelTest(unittest.TestCase):
    """The access check judges the window as it is: a window whose label is not
    exactly "main" gets no module command, while the program's commands pass."""

    def test_a_window_labelled_otherwise_is_refused_module_commands(self):
        xvfb = harness.Xvfb()
        sandbox = harness.Sandbox(xvfb.display)
        sandbox.env["AMBREL_E2E_WINDOW_LABEL"] = "Main"
        driver = harness.WebDriver(sandbox.env, sandbox.path("webdriver.log"))
        session = None
        try:
            session = harness.Session(driver, ARGS.testhost)
            harness.wait_until(lambda: harness.page_rendered(session), what="the page to render")

            def invoke(command, args):
                return session.execute_async(
                    "const done = arguments[arguments.length - 1];"
                    "window.__AMBREL_BRIDGE__.invoke(arguments[0], arguments[1])"
                    ".then(v => done(['ok', v]), e => done(['err', e]));", command, args)

            self.assertEqual(invoke("plugin:event|listen", {"event": "x", "handler": 1}),
                             ["err", "Command plugin:event|listen not allowed by ACL"])
            self.assertEqual(invoke("plugin:opener|open_url", {"url": "https://example.invalid/"}),
                             ["err", "Command plugin:opener|open_url not allowed by ACL"])
            ok, greeting = invoke("greet", {"name": "Ann"})
            self.assertEqual(ok, "ok")
            self.assertTrue(greeting.startswith("Hello, Ann!"), greeting)
        finally:
            if session:
                session.delete()
            driver.stop()
            xvfb.stop()
            sandbox.remove()


class ProgramTest(unittest.TestCase):
    """The program started on a display of each test's own, then adopted."""

    def setUp(self):
        self.xvfb = harness.Xvfb()
        self.sandbox = harness.Sandbox(self.xvfb.display)

    def tearDown(self):
        self.xvfb.stop()
        self.sandbox.remove()

    def close_window(self):
        out = subprocess.run([ARGS.close_helper, harness.TITLE], env=self.sandbox.env,
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)

    def fresh_display(self):
        """A new display and sandbox in place of this test's, for the next case of a table."""
        self.tearDown()
        self.setUp()

    def adopt_rendered_program(self, before_adopting=None, new_session=False):
        """Starts the test host through WebDriver, waits for the rendered page, runs
        before_adopting(session), then drops the driver; we adopt the program as a
        child subreaper, so its exit status reaches us. Returns its pid. With
        new_session the program runs in a process group other than ours."""
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(36, 1, 0, 0, 0), 0)  # PR_SET_CHILD_SUBREAPER
        driver = harness.WebDriver(self.sandbox.env, self.sandbox.path("webdriver.log"), new_session)
        try:
            session = harness.Session(driver, ARGS.testhost)
            harness.wait_until(lambda: harness.page_rendered(session), what="the page to render")
            host = [p for p in harness.process_children(driver.proc.pid)
                    if harness.read_text(f"/proc/{p}/comm").startswith("ambrel-codex")]
            self.assertEqual(len(host), 1)
            self.host_pid = host[0]
            if before_adopting:
                before_adopting(session)
        finally:
            driver.proc.kill()
            driver.proc.wait()
            driver.log.close()
        return host[0]

    def close_and_reap(self, pid):
        self.close_window()
        _, status = os.waitpid(pid, 0)
        self.assertTrue(os.WIFEXITED(status), f"status {status}")
        return os.WEXITSTATUS(status)


class CloseTest(ProgramTest):
    """The user closes the window: the program ends with exit code 0."""

    def test_closing_the_window_exits_0(self):
        proc = subprocess.Popen([ARGS.codex], env=self.sandbox.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        self.close_window()
        output, _ = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, output.decode(errors="replace"))

    def test_closing_during_a_running_command_exits_0(self):
        pid = self.adopt_rendered_program(lambda session: session.execute(
            "window.__AMBREL_BRIDGE__.invoke('e2e_wait_for_file', {path: arguments[0]});",
            self.sandbox.path("never-created")))
        self.assertEqual(self.close_and_reap(pid), 0)

    def test_page_process_crash_brings_the_page_back(self):
        pid = self.adopt_rendered_program()

        def page_process():
            found = [p for p in harness.process_children(pid)
                     if harness.read_text(f"/proc/{p}/comm").startswith("WebKitWebProces")]
            return found[0] if found else None

        first = page_process()
        self.assertIsNotNone(first)
        os.kill(first, 9)
        harness.wait_until(lambda: (lambda p: p if p and p != first else None)(page_process()),
                           what="a new page process")
        self.assertEqual(self.close_and_reap(pid), 0)


class EndingTest(ProgramTest):
    """However the program is told to end, what runs ends whole first."""

    def test_ending_during_a_download_removes_its_partial_file(self):
        # The page starts a download from a mirror that holds the body back
        # after 2 MiB; then the program is told to end, in each way a desktop
        # ends it: the user closes the window (exit 0), SIGTERM, SIGINT or
        # SIGHUP to it or SIGTERM to its process group (it ends by that
        # signal), the X server ends, as at a logout (exit 1, or by SIGTERM
        # when the session bus that goes with it is seen first). Each time the
        # partial file is gone and the earlier package of that name stays. The
        # window once caught no signal and died at once, and GDK ended it at
        # once when the display went: each left the partial file.
        mirror = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StallingMirrorHandler)
        mirror.daemon_threads = True
        threading.Thread(target=mirror.serve_forever, daemon=True).start()
        base = f"http://127.0.0.1:{mirror.server_address[1]}/"

        def end_by(how, pid):
            if how == "close":
                self.close_window()
            elif how == "group":
                self.assertNotEqual(os.getpgid(pid), os.getpgid(0))
                os.killpg(os.getpgid(pid), signal.SIGTERM)
            elif how == "display":
                self.xvfb.stop()
            else:
                os.kill(pid, how)

        cases = [("close", 0, None), (signal.SIGTERM, None, signal.SIGTERM), (signal.SIGINT, None, signal.SIGINT),
                 (signal.SIGHUP, None, signal.SIGHUP), ("group", None, signal.SIGTERM), ("display", 1, None)]
        try:
            for how, code, signo in cases:
                with self.subTest(how=str(how)):
                    self.fresh_display()
                    downloads = os.path.join(self.sandbox.env["XDG_DATA_HOME"], "tessaly", "downloads")
                    os.makedirs(downloads)
                    earlier = os.path.join(downloads, "codex.zip")
                    with open(earlier, "w") as f:
                        f.write("the earlier, complete package")

                    def partial_file():
                        for name in os.listdir(downloads):
                            try:
                                if name.startswith(".") and os.path.getsize(os.path.join(downloads, name)) >= 1 << 20:
                                    return name
                            except FileNotFoundError:
                                pass
                        return None

                    pid = self.adopt_rendered_program(lambda session: session.execute(
                        "window.__AMBREL_BRIDGE__.invoke('download_and_open_codex', {baseUrl: arguments[0]});",
                        base), new_session=how == "group")
                    harness.wait_until(partial_file, what="a partial download of 1 MiB")
                    end_by(how, pid)
                    _, status = os.waitpid(pid, 0)
                    # The session bus that the program started on that display
                    # goes with it, and GIO then raises SIGTERM in the program:
                    # whichever comes first ends it, the same clean way.
                    if how == "display" and os.WIFSIGNALED(status):
                        signo = signal.SIGTERM
                    if signo is None:
                        self.assertTrue(os.WIFEXITED(status), f"status {status}")
                        self.assertEqual(os.WEXITSTATUS(status), code)
                    else:
                        self.assertTrue(os.WIFSIGNALED(status), f"status {status}")
                        self.assertEqual(os.WTERMSIG(status), signo)
                    self.assertEqual(os.listdir(downloads), ["codex.zip"])
                    self.assertEqual(harness.read_text(earlier), "the earlier, complete package")
        finally:
            StallingMirrorHandler.release.set()
            mirror.shutdown()
            mirror.server_close()

    def install_in_page(self, session, package):
        """Installs a local package through the page; gives ["ok", reply] or ["err", text]."""
        return session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__AMBREL_BRIDGE__.invoke('download_and_open_codex', {baseUrl: arguments[0]})"
            ".then(v => done(['ok', v]), e => done(['err', e]));", package)

    def test_closing_during_an_install_leaves_a_whole_install(self):
        # A (4,000 files) is installed through the page, then B's install
        # starts, and the user closes the window while the archive tool
        # extracts B (a tool that writes on until it is stopped), or once B's
        # merge has begun (its journal is there; strace holds one of its
        # renames for 5 s). The program stops the extraction, or lets the merge
        # finish, and ends with exit 0: the install folder is A or B, whole, and
        # no staging folder stays. The window once ended 0.1 s after the close
        # and left the staging folder, during the merge beside a folder that
        # held B's bin/2 and a mix of A's and B's files.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        names = [f"files/f{i}" for i in range(4000)]
        a = {"bin/1/codex": "#!/bin/sh\necho A\n", **{n: "A" + n for n in names}}
        b = {"bin/2/codex": "#!/bin/sh\necho B\n", **{n: "B" + n for n in names}}
        for during in ("extraction", "merge"):
            with self.subTest(during=during):
                self.fresh_display()
                work = self.sandbox.path("work")
                os.makedirs(work)
                for name, files in (("A.zip", a), ("B.zip", b)):
                    write_zip(os.path.join(work, name), [(n, t, n.endswith("/codex")) for n, t in files.items()])
                # The archive tool on PATH: the real one, except that once the
                # file "hold" exists it extracts nothing and writes on until stopped.
                tools = self.sandbox.path("tools")
                os.makedirs(tools)
                hold, tool_pid = os.path.join(work, "hold"), os.path.join(work, "tool.pid")
                with open(os.path.join(tools, "bsdtar"), "w") as f:
                    f.write(f"""#!/bin/sh
case "$1" in -x) ;; *) exec {shutil.which("bsdtar")} "$@" ;; esac
[ -e {hold} ] || exec {shutil.which("bsdtar")} "$@"
for last; do :; done
echo $$ > {tool_pid}.tmp && mv {tool_pid}.tmp {tool_pid}
i=0
while :; do echo x > "$last/f$i"; i=$((i+1)); sleep 0.01; done
""")
                os.chmod(os.path.join(tools, "bsdtar"), 0o755)
                self.sandbox.env["PATH"] = tools + ":" + os.environ["PATH"]
                openai = os.path.join(self.sandbox.env["XDG_DATA_HOME"], "OpenAI")
                install = os.path.join(openai, "Codex")
                started = {}

                def install_a_then_start_b(session):
                    self.assertEqual(self.install_in_page(session, os.path.join(work, "A.zip"))[0], "ok")
                    started["a"] = tree(install)
                    if during == "extraction":
                        open(hold, "w").close()
                    else:
                        started["tracer"] = subprocess.Popen(
                            ["strace", "-f", "-qq", "-p", str(self.host_pid), "-o", "/dev/null",
                             "-e", "trace=renameat2", "-e", "inject=renameat2:delay_enter=5s:when=10"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        harness.wait_until(
                            lambda: "TracerPid:\t0\n" not in harness.read_text(f"/proc/{self.host_pid}/status"),
                            what="strace to attach")
                    session.execute("window.__AMBREL_BRIDGE__.invoke('download_and_open_codex', {baseUrl: arguments[0]});",
                                    os.path.join(work, "B.zip"))

                pid = self.adopt_rendered_program(install_a_then_start_b)
                self.assertTrue(started["a"] == a, "A was not installed")
                if during == "extraction":
                    harness.wait_until(lambda: os.path.exists(tool_pid), what="the archive tool to extract")
                else:
                    harness.wait_until(lambda: glob.glob(os.path.join(openai, ".Codex-staging-*", "journal")),
                                       what="B's merge to begin")
                self.assertEqual(self.close_and_reap(pid), 0)
                if "tracer" in started:
                    started["tracer"].wait(60)
                else:
                    tool = int(harness.read_text(tool_pid))
                    harness.wait_until(lambda: not alive(tool), what="the archive tool to end")
                got = tree(install)
                want = a if during == "extraction" else b
                self.assertTrue(got == want, f"the install holds {len(got)} files: "
                                f"{sum(got.get(n) == t for n, t in a.items())} of A's, "
                                f"{sum(got.get(n) == t for n, t in b.items())} of B's")
                self.assertEqual(sorted(os.listdir(openai)), [".Codex.lock", "Codex"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--testhost", required=True)
    parser.add_argument("--codex", required=True)
    parser.add_argument("--close-helper", required=True)
    parser.add_argument("--deep-json-peer", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
