"""velmo-hub.exe under Wine, with a stand-in WebView2Loader.dll that records what the page host
does and lets the test drive it, and a stand-in hub server (the scriptable child as "Velmo
Hub.exe") that announces its port and leaves a grandchild and an orphaned grandchild behind.

Usage: test_win_shell.py VELMO_HUB_EXE FAKE_LOADER_DLL REAL_LOADER_DLL WIN32_CHILD_EXE
Runs under its own Xvfb; WINEPREFIX (shared by the stage) must be set."""

import base64
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SHELL, FAKE_LOADER, REAL_LOADER, CHILD = sys.argv[1:5]
del sys.argv[1:5]
WINE = "/usr/lib/wine/wine64"
ORIGIN = "velmo://localhost"
HUB_STEPS = "say PORT=4321 flush grandchild orphan flush sleep 600000"


def wait_for(predicate, what, timeout=90, last=None):
    """Waits for a true value of predicate(); `last()` says what was seen instead."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what +
                         ("" if last is None else "; last seen: %r" % (last(),)))


def processes_under(folder):
    """Processes whose command line names a file of the folder (Wine's, seen from Linux)."""
    found = []
    needle = folder.encode()
    windows_needle = folder.replace("/", "\\").encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                line = f.read()
        except OSError:
            continue
        if needle in line or windows_needle in line:
            found.append(int(pid))
    return found


class Display:
    """An Xvfb of our own, numbered by the server itself."""

    def __init__(self):
        read, write = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as r:
            self.name = ":" + r.readline().strip()

    def close(self):
        self.server.terminate()
        self.server.wait()


def close_message_box(display_name):
    """Closes the fatal message box as its title-bar button would (WM_DELETE_WINDOW); the main
    window is left alone."""
    script = r'''
import sys
from Xlib import display, X, protocol
d = display.Display(sys.argv[1])
protocols = d.intern_atom("WM_PROTOCOLS"); delete = d.intern_atom("WM_DELETE_WINDOW")
def walk(w):
    try:
        children = w.query_tree().children
    except Exception:  # gone while we looked
        return
    for c in children:
        yield c
        yield from walk(c)
# The box opens over the main window, which has the same title: the newer of the two is the box.
shown = []
for w in walk(d.screen().root):
    try:
        if w.get_wm_name() == "Velmo Hub" and w.get_attributes().map_state == X.IsViewable:
            shown.append(w)
    except Exception:
        continue
sent = 0
if len(shown) >= 2:
    box = max(shown, key=lambda w: w.id)
    box.send_event(protocol.event.ClientMessage(window=box, client_type=protocols,
                                                data=(32, [delete, X.CurrentTime, 0, 0, 0])))
    sent = 1
d.flush()
print(sent)
'''
    out = subprocess.run(["/usr/bin/python3", "-c", script, display_name], capture_output=True,
                         text=True)
    return int(out.stdout.strip() or 0)


class Install:
    """The installed layout in a fresh folder: velmo-hub.exe, a loader, and the hub launcher."""

    def __init__(self, display, loader):
        self.display_name = display.name
        self.root = tempfile.mkdtemp(prefix="velmo-win-")
        shutil.copy(SHELL, os.path.join(self.root, "velmo-hub.exe"))
        shutil.copy(loader, os.path.join(self.root, "WebView2Loader.dll"))
        hub_dir = os.path.join(self.root, "app-image", "Velmo Hub")
        os.makedirs(hub_dir)
        shutil.copy(CHILD, os.path.join(hub_dir, "Velmo Hub.exe"))
        os.makedirs(os.path.join(self.root, "data"))
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        env = dict(os.environ)
        env.update({
            "DISPLAY": display.name,
            "WINEDEBUG": "-all",
            "VELMO_FAKE_WEBVIEW2_PORT": str(self.listener.getsockname()[1]),
            "VELMO_TEST_CHILD": HUB_STEPS,
            # The data folder (hub.env) inside the test's own folder: Z: is Wine's view of /.
            "ProgramData": "Z:" + os.path.join(self.root, "data").replace("/", "\\"),
        })
        self.process = subprocess.Popen([WINE, os.path.join(self.root, "velmo-hub.exe")],
                                        cwd=self.root, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.connection = None
        self.buffer = b""
        self.records = []

    def connect(self):
        self.listener.settimeout(90)
        self.connection, _ = self.listener.accept()
        self.connection.settimeout(0.2)

    def send(self, **command):
        self.connection.sendall((json.dumps(command) + "\n").encode())

    def poll(self):
        try:
            chunk = self.connection.recv(65536)
        except socket.timeout:
            return
        if not chunk:
            return
        self.buffer += chunk
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            self.records.append(json.loads(line))

    def record(self, predicate, what, timeout=90):
        def seen():
            self.poll()
            for r in self.records:
                if predicate(r):
                    return r
            return None
        return wait_for(seen, what, timeout)

    def ask(self, kind, what, **command):
        """Sends a command and waits for the answer of that kind with the command's id."""
        self.ask_id = getattr(self, "ask_id", 0) + 1
        self.send(id=self.ask_id, **command)
        return self.record(lambda r: r["kind"] == kind and r.get("id") == self.ask_id, what)

    def wait_exit(self, timeout=90):
        try:
            _, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, err = self.process.communicate()
            raise AssertionError("the shell did not end; its error output: " +
                                 err.decode(errors="replace")[-2000:])
        return self.process.returncode, err.decode(errors="replace")

    def wait_exit_after_closing_the_message(self, timeout=90):
        """The fatal message stays until the person closes it; the exit code follows."""
        deadline = time.monotonic() + timeout
        while self.process.poll() is None and time.monotonic() < deadline:
            close_message_box(self.display_name)
            time.sleep(0.2)
        return self.wait_exit(timeout=5)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for pid in processes_under(self.root):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()
        if self.connection is not None:
            self.connection.close()
        self.listener.close()
        shutil.rmtree(self.root, ignore_errors=True)


class ShellUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def start(self, loader=FAKE_LOADER):
        inst = Install(self.display, loader)
        self.addCleanup(inst.close)
        return inst

    def started(self):
        inst = self.start()
        inst.connect()
        inst.record(lambda r: r["kind"] == "navigate", "the page to be loaded")
        # The stand-in hub and both of its descendants are running.
        wait_for(lambda: len(processes_under(os.path.join(inst.root, "app-image"))) >= 3,
                 "the stand-in hub's tree")
        return inst

    def secret_of(self, inst):
        script = inst.record(lambda r: r["kind"] == "script", "the bridge script")["source"]
        return re.search(r'__velmoBridgeSecret = "([0-9a-f]{64})"', script).group(1)

    def bridge(self, inst, message, source=ORIGIN + "/index.html"):
        """Sends a page message and answers the reply posted for its id, or None."""
        before = len(inst.records)
        inst.ask("delivered", "the message's delivery", cmd="message", source=source,
                 message=message)
        # Replies are posted during the delivery, so they are recorded before it.
        for r in inst.records[before:]:
            if r["kind"] == "posted" and r["message"].get("id") == message.get("id"):
                return r["message"]
        return None

    def assert_tree_gone(self, inst):
        wait_for(lambda: not processes_under(os.path.join(inst.root, "app-image")),
                 "the stand-in hub's whole tree to end", timeout=30)

    def test_page_files_are_served_under_the_origin_only(self):
        inst = self.started()
        env = inst.record(lambda r: r["kind"] == "environment", "the environment")
        self.assertEqual(env["schemes"], [{"name": "velmo", "secure": True, "authority": True,
                                           "allowedOrigins": [ORIGIN]}])
        self.assertRegex(env["userDataFolder"], r"(?i)\\AppData\\Local\\.*\\WebView2$")
        self.assertNotIn(inst.root.replace("/", "\\").lower(), env["userDataFolder"].lower())
        self.assertEqual(inst.record(lambda r: r["kind"] == "navigate", "navigate")["uri"],
                         ORIGIN + "/index.html")
        self.assertEqual(inst.record(lambda r: r["kind"] == "filter", "filter")["uri"],
                         ORIGIN + "/*")

        nonces = []
        for _ in range(2):
            index = inst.ask("response", "index.html", cmd="request", uri=ORIGIN + "/index.html")
            self.assertEqual(index["status"], 200)
            headers = dict(line.split(": ", 1) for line in index["headers"].split("\r\n"))
            self.assertTrue(headers["Content-Type"].startswith("text/html"))
            policy = headers["Content-Security-Policy"]
            self.assertTrue(policy.startswith("default-src 'self'"), policy)
            body = base64.b64decode(index["body"]).decode()
            for script in re.findall(r"<script>(.*?)</script>", body, re.S):
                digest = base64.b64encode(hashlib.sha256(script.encode()).digest()).decode()
                self.assertIn("'sha256-%s'" % digest, policy)
            nonce = re.search(r"'nonce-([0-9a-f]{32})'", policy).group(1)
            if "<style" in body:
                self.assertIn('nonce="%s"' % nonce, body)
            nonces.append(nonce)
        self.assertNotEqual(nonces[0], nonces[1], "a fresh nonce on each load")

        script_path = re.search(r'src="(/assets/[^"]+\.js)"', body).group(1)
        module = inst.ask("response", "a module", cmd="request", uri=ORIGIN + script_path)
        self.assertEqual(module["status"], 200)
        self.assertIn("Content-Type: text/javascript", module["headers"])

        missing = inst.ask("response", "a missing file", cmd="request", uri=ORIGIN + "/nope.js")
        self.assertEqual(missing["status"], 404)
        for outside in ["https://example.com/index.html", "velmo://elsewhere/index.html"]:
            answer = inst.ask("response", outside, cmd="request", uri=outside)
            self.assertIsNone(answer["status"], outside)

        # The page cannot leave its origin, and opens no window of its own.
        for uri, cancelled in [(ORIGIN + "/index.html", False), ("about:blank", False),
                               ("https://example.com/", True), ("file:///C:/x.html", True)]:
            answer = inst.ask("navigation", uri, cmd="navigate", uri=uri)
            self.assertEqual(answer["cancelled"], cancelled, uri)
        self.assertTrue(inst.ask("new-window", "a new window", cmd="new-window",
                                 uri="https://example.com/")["handled"])

    def test_bridge_answers_the_page_with_its_secret_only(self):
        inst = self.started()
        secret = self.secret_of(inst)
        script = inst.record(lambda r: r["kind"] == "script", "script")["source"]
        self.assertIn("window === window.top", script)

        reply = self.bridge(inst, {"secret": secret, "id": 1, "cmd": "get_control_token", "args": {}})
        self.assertTrue(reply["ok"])
        token = reply["value"]
        self.assertRegex(token, r"^[0-9a-f]{64}$")
        self.assertNotEqual(token, secret)

        refused = [
            {"id": 2, "cmd": "get_control_token", "args": {}},
            {"secret": "0" * 64, "id": 3, "cmd": "get_control_token", "args": {}},
            {"secret": secret[:-1], "id": 4, "cmd": "get_control_token", "args": {}},
        ]
        for message in refused:
            self.assertEqual(self.bridge(inst, message),
                             {"id": message["id"], "ok": False, "error": "acceso denegado"})
        # A document of another origin (a frame's, or the page navigated away) is refused even
        # with the secret.
        reply = self.bridge(inst, {"secret": secret, "id": 5, "cmd": "get_control_token"},
                            source="https://example.com/frame.html")
        self.assertEqual(reply, {"id": 5, "ok": False, "error": "acceso denegado"})

        reply = wait_for(lambda: (lambda r: r if r["value"] == 4321 else None)(
            self.bridge(inst, {"secret": secret, "id": 6, "cmd": "get_port", "args": {}})),
            "the announced port")
        self.assertTrue(reply["ok"])
        reply = self.bridge(inst, {"secret": secret, "id": 7, "cmd": "nope", "args": {}})
        self.assertFalse(reply["ok"])
        self.assertIn("nope", reply["error"])
        reply = self.bridge(inst, {"secret": secret, "id": 8, "cmd": "run_installer", "args": {}})
        self.assertFalse(reply["ok"])
        reply = self.bridge(inst, {"secret": secret, "id": 9, "cmd": "run_installer",
                                   "args": {"path": "C:\\nope\\Other.exe"}})
        self.assertEqual(reply, {"id": 9, "ok": False, "error": "El instalador no es válido."})
        reply = self.bridge(inst, {"secret": secret, "id": 10, "cmd": "plugin:opener|open_url",
                                   "args": {"url": "javascript:alert(1)"}})
        self.assertFalse(reply["ok"])

        # Events: only subscribed ones, in emission order; each id is its own subscription.
        for i, sub_id in enumerate([1, 2]):
            reply = self.bridge(inst, {"secret": secret, "id": 20 + i, "cmd": "plugin:event|listen",
                                       "args": {"event": "agent-ready", "id": sub_id}})
            self.assertTrue(reply["ok"])
        reply = self.bridge(inst, {"secret": secret, "id": 22, "cmd": "plugin:event|unlisten",
                                   "args": {"event": "agent-ready", "id": 1}})
        self.assertTrue(reply["ok"])
        before = len(inst.records)
        reply = self.bridge(inst, {"secret": secret, "id": 23, "cmd": "restart_agent", "args": {}})
        self.assertEqual(reply, {"id": 23, "ok": True, "value": None})
        event = inst.record(lambda r: r["kind"] == "posted" and "event" in r["message"]
                            and inst.records.index(r) >= before, "agent-ready after the restart")
        self.assertEqual(event["message"], {"event": "agent-ready", "payload": 4321})
        self.assertEqual(self.bridge(inst, {"secret": secret, "id": 24, "cmd": "get_control_token",
                                            "args": {}})["value"], token)
        # The old tree went before the new hub started: exactly one hub tree is running.
        wait_for(lambda: len(processes_under(os.path.join(inst.root, "app-image"))) >= 3,
                 "the new hub's tree")

        reply = self.bridge(inst, {"secret": secret, "id": 30, "cmd": "plugin:process|exit",
                                   "args": {"code": 3}})
        self.assertTrue(reply["ok"])
        code, _ = inst.wait_exit()
        self.assertEqual(code, 3)
        self.assert_tree_gone(inst)

    def test_window_is_fitted_and_closing_it_ends_the_shell_and_the_tree(self):
        inst = self.started()

        def fitted(facts):
            # The rule on whatever monitor Wine reports: 92% of its logical width and 85% of its
            # logical height, at most 900 by 780 logical pixels, centred on it.
            _, _, width, height = facts["monitor"]
            scale = facts["dpi"] / 96
            # Rounded half away from zero, as the shell rounds.
            return [int(min(0.92 * width / scale, 900) * scale + 0.5),
                    int(min(0.85 * height / scale, 780) * scale + 0.5)]

        seen = []
        window = wait_for(lambda: (lambda r: seen.append(r) or (r if r["client"] == fitted(r)
                                                               else None))(
            inst.ask("window", "the window's facts", cmd="window")), "the fitted window",
            last=lambda: seen[-1])
        self.assertEqual(window["title"], "Velmo Hub")
        self.assertTrue(window["visible"])
        self.assertEqual(window["minClient"], [420, 360])
        mon_left, mon_top, mon_width, mon_height = window["monitor"]
        left, top, width, height = window["outer"]
        self.assertLessEqual(abs(left + width / 2 - (mon_left + mon_width / 2)), 1)
        self.assertLessEqual(abs(top + height / 2 - (mon_top + mon_height / 2)), 1)
        client_width, client_height = window["client"]
        bounds = inst.record(lambda r: r["kind"] == "bounds" and r["width"] == client_width
                             and r["height"] == client_height, "the page to fill the window")
        self.assertIsNotNone(bounds)

        inst.send(cmd="close")
        code, _ = inst.wait_exit()
        self.assertEqual(code, 0)
        self.assert_tree_gone(inst)

    def test_tray_menu_has_two_items_and_salir_ends_the_shell_and_the_tree(self):
        inst = self.started()
        # A click shows the window but never restores a minimized one; the middle button opens
        # no menu.
        inst.ask("minimized", "the window to be minimized", cmd="minimize")
        for message in (0x0201, 0x0207, 0x0208):  # left press, middle press and release
            inst.send(cmd="tray-click", message=message)
        self.assertTrue(inst.ask("window", "the window's facts", cmd="window")["iconic"])
        self.assertFalse(inst.ask("menu", "the tray menu", cmd="menu")["open"])
        # A right-button release over the icon opens the menu at the pointer.
        inst.send(cmd="tray-click", message=0x0205)  # WM_RBUTTONUP
        menu = wait_for(lambda: (lambda r: r if r["open"] else None)(
            inst.ask("menu", "the tray menu", cmd="menu")), "the tray menu to open")
        self.assertEqual(menu["items"], ["Mostrar Velmo Hub", "Salir"])
        for key in (0x28, 0x28, 0x0D):  # down, down, enter: "Salir"
            inst.send(cmd="menu-key", key=key)
        code, _ = inst.wait_exit()
        self.assertEqual(code, 0)
        self.assert_tree_gone(inst)

    def test_logoff_runs_the_exit_handling(self):
        inst = self.started()
        inst.send(cmd="end-session")
        self.assertTrue(inst.record(lambda r: r["kind"] == "query-end-session",
                                    "the logoff question")["allowed"])
        code, _ = inst.wait_exit()
        self.assertEqual(code, 0)
        self.assert_tree_gone(inst)

    def test_without_a_runtime_the_shell_reports_it_and_ends(self):
        inst = self.start(loader=REAL_LOADER)
        code, err = inst.wait_exit_after_closing_the_message()
        self.assertEqual(code, 1)
        self.assertIn("Failed to setup app: the Microsoft Edge WebView2 Runtime is missing", err)
        self.assertIn("install the WebView2 Runtime", err)
        self.assert_tree_gone(inst)


if __name__ == "__main__":
    unittest.main(verbosity=2)
