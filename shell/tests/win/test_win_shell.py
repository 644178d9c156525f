"""velmo-hub.exe under Wine, with a stand-in WebView2Loader.dll that records what the page host
does and lets the test drive it, and a stand-in hub server (the scriptable child as "Velmo
Hub.exe") that announces its port and leaves a grandchild and an orphaned grandchild behind.

Usage: test_win_shell.py VELMO_HUB_EXE FAKE_LOADER_DLL REAL_LOADER_DLL WIN32_CHILD_EXE
WINEPREFIX (shared by the stage) must be set. Runs on the display named by VELMO_WINE_DISPLAY
(the stage's, which every Wine program of the session sees), or else under an Xvfb of its own."""

import base64
import hashlib
import json
import os
import pwd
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
    """The session's display when the stage gives one, else an Xvfb of our own, numbered by the
    server itself. Wine's desktop process takes the display of the program that starts it, and
    a desktop without one lets no window be made: the shell and the other Wine programs of the
    session must agree on it."""

    def __init__(self):
        self.server = None
        shared = os.environ.get("VELMO_WINE_DISPLAY")
        if shared:
            self.name = shared
            return
        read, write = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as r:
            self.name = ":" + r.readline().strip()

    def close(self):
        if self.server is not None:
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
# The box has the main window's title; the main window is hidden behind it, but a look taken
# just before may still see it. The box is the low one: the main window is never lower than its
# minimum of 360 pixels.
sent = 0
seen = []
for w in walk(d.screen().root):
    try:
        if w.get_wm_name() == "Velmo Hub":
            g = w.get_geometry()
            seen.append("%dx%d mapped=%d" % (g.width, g.height, w.get_attributes().map_state))
        if (w.get_wm_name() == "Velmo Hub" and w.get_attributes().map_state == X.IsViewable
                and w.get_geometry().height < 300):
            w.send_event(protocol.event.ClientMessage(window=w, client_type=protocols,
                                                      data=(32, [delete, X.CurrentTime, 0, 0, 0])))
            sent = 1
    except Exception:
        continue
# A round trip, so that the request is not dropped with the connection.
d.sync()
d.flush()
print(sent)
print("; ".join(seen))
'''
    # A look that stalls (a window torn down under it) is given up and taken again.
    try:
        out = subprocess.run(["/usr/bin/python3", "-c", script, display_name],
                             capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        return 0, "(the look at the display stalled)"
    lines = out.stdout.splitlines() + ["", ""]
    return int(lines[0].strip() or 0), lines[1]


class Install:
    """The installed layout in a fresh folder: velmo-hub.exe, a loader, and the hub launcher."""

    def __init__(self, display, loader, **extra_env):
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
        env.update(extra_env)
        self.process = subprocess.Popen([WINE, os.path.join(self.root, "velmo-hub.exe")],
                                        cwd=self.root, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.connection = None
        self.buffer = b""
        self.records = []

    def connect(self):
        """Waits for the stand-in loader to call in, for as long as the shell runs. The first
        Wine program on the display of a fresh prefix pays for Wine's own set-up (about ten
        seconds on an idle machine, minutes on a busy one): a fixed wait would fail there."""
        self.listener.settimeout(0.5)
        deadline = time.monotonic() + 600
        while self.connection is None:
            try:
                self.connection, _ = self.listener.accept()
            except socket.timeout:
                if self.process.poll() is not None:
                    # The hub server's tree may hold the shell's streams open: read them for a
                    # while only.
                    try:
                        _, err = self.process.communicate(timeout=10)
                        err = err.decode(errors="replace")[-2000:]
                    except subprocess.TimeoutExpired:
                        err = "(its error output did not end)"
                    raise AssertionError("the shell ended with code %s before its page host "
                                         "started: %s" % (self.process.returncode, err))
                if time.monotonic() >= deadline:
                    raise AssertionError("the page host did not start in 10 minutes")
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

    def record(self, predicate, what, timeout=90, since=0):
        """The first record from position `since` on that the predicate accepts."""
        def seen():
            self.poll()
            for r in self.records[since:]:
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

    def wait_exit_after_closing_the_message(self, timeout=600):
        """The fatal message stays until the person closes it; the exit code follows. The wait
        lasts as long as the shell runs: the first message box of a fresh Wine prefix waits for
        Wine's first drawing of text, which on a busy machine has taken over a minute."""
        deadline = time.monotonic() + timeout
        sent, seen = 0, ""
        while self.process.poll() is None and time.monotonic() < deadline:
            closed, seen = close_message_box(self.display_name)
            sent += closed
            time.sleep(0.2)
        # Its output streams have been seen to close several seconds after the shell ended on a
        # busy machine: their end is waited for, not a fixed moment.
        try:
            return self.wait_exit(timeout=120)
        except AssertionError as e:
            raise AssertionError("%s; close requests sent: %d; the shell's windows last seen: %s"
                                 % (e, sent, seen or "none"))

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

    def start(self, loader=FAKE_LOADER, **extra_env):
        inst = Install(self.display, loader, **extra_env)
        self.addCleanup(inst.close)
        return inst

    def started(self, **extra_env):
        inst = self.start(**extra_env)
        inst.connect()
        inst.record(lambda r: r["kind"] == "navigate", "the page to be loaded")
        # The stand-in hub and both of its descendants are running.
        wait_for(lambda: len(processes_under(os.path.join(inst.root, "app-image"))) >= 3,
                 "the stand-in hub's tree")
        return inst

    def secret_of(self, inst):
        script = inst.record(lambda r: r["kind"] == "script", "the bridge script")["source"]
        return re.search(r'__velmoBridgeSecret = "([0-9a-f]{64})"', script).group(1)

    def send_message(self, inst, message, source=ORIGIN + "/index.html"):
        """Hands a page message to the host; answers the index of the records from which its
        reply is to be looked for."""
        before = len(inst.records)
        inst.ask("delivered", "the message's delivery", cmd="message", source=source,
                 message=message)
        return before

    def reply(self, inst, message, since):
        """The reply posted for the message's id (commands are answered later, from the loop)."""
        return inst.record(lambda r: r["kind"] == "posted"
                           and r["message"].get("id") == message.get("id"),
                           "the reply to message %s" % message.get("id"), since=since)["message"]

    def bridge(self, inst, message, source=ORIGIN + "/index.html"):
        """Sends a page message and answers the reply posted for its id."""
        return self.reply(inst, message, self.send_message(inst, message, source))

    def hub_tree(self, inst):
        return processes_under(os.path.join(inst.root, "app-image"))

    def tree_of_three(self, inst, what):
        """The stand-in hub, its grandchild and the orphan, once exactly those three run: the
        orphan's parent ends just after starting it, so for a moment the tree counts four."""
        return set(wait_for(lambda: (lambda t: t if len(t) == 3 else None)(self.hub_tree(inst)),
                            what, last=lambda: self.hub_tree(inst)))

    def assert_tree_gone(self, inst):
        # Seen from inside the shell as it ends, while its handles (the job of the hub server's
        # tree among them) are still open: a tree that goes only because the shell's process
        # went is still counted here.
        check = inst.record(lambda r: r["kind"] == "exit-check", "the check at the shell's end")
        self.assertEqual(check["hubProcesses"], 0, "the hub server's tree outlived the exit "
                                                   "handling")
        wait_for(lambda: not self.hub_tree(inst), "the stand-in hub's whole tree to end",
                 timeout=30)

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
        old_tree = self.tree_of_three(inst, "the stand-in hub, its grandchild and the orphan")
        before = len(inst.records)
        reply = self.bridge(inst, {"secret": secret, "id": 23, "cmd": "restart_agent", "args": {}})
        self.assertEqual(reply, {"id": 23, "ok": True, "value": None})
        event = inst.record(lambda r: r["kind"] == "posted" and "event" in r["message"],
                            "agent-ready after the restart", since=before)
        self.assertEqual(event["message"], {"event": "agent-ready", "payload": 4321})
        self.assertEqual(self.bridge(inst, {"secret": secret, "id": 24, "cmd": "get_control_token",
                                            "args": {}})["value"], token)
        # The old tree went before the new hub announced its port: exactly one hub tree, the new
        # one, is running.
        self.assertFalse(old_tree & set(self.hub_tree(inst)), "the old tree outlived the restart")
        new_tree = self.tree_of_three(inst, "the new hub's tree of exactly three")
        self.assertFalse(old_tree & new_tree)

        reply = self.bridge(inst, {"secret": secret, "id": 30, "cmd": "plugin:process|exit",
                                   "args": {"code": 3}})
        self.assertTrue(reply["ok"])
        code, _ = inst.wait_exit()
        self.assertEqual(code, 3)
        self.assert_tree_gone(inst)

    def fitted_window(self, inst):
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
        scale = window["dpi"] / 96
        self.assertEqual(window["minClient"], [round(420 * scale), round(360 * scale)])
        mon_left, mon_top, mon_width, mon_height = window["monitor"]
        left, top, width, height = window["outer"]
        self.assertLessEqual(abs(left + width / 2 - (mon_left + mon_width / 2)), 1)
        self.assertLessEqual(abs(top + height / 2 - (mon_top + mon_height / 2)), 1)
        client_width, client_height = window["client"]
        bounds = inst.record(lambda r: r["kind"] == "bounds" and r["width"] == client_width
                             and r["height"] == client_height, "the page to fill the window")
        self.assertIsNotNone(bounds)
        return window

    def test_window_is_fitted_and_closing_it_ends_the_shell_and_the_tree(self):
        inst = self.started()
        self.fitted_window(inst)

        inst.send(cmd="close")
        code, _ = inst.wait_exit()
        self.assertEqual(code, 0)
        self.assert_tree_gone(inst)

    def test_window_is_fitted_at_144_dpi(self):
        # A display at 150%: Wine's system DPI comes from the LogPixels setting.
        def reg(*args):
            # On the shell's display: a Wine program without one may start the session's
            # desktop without one.
            subprocess.run([WINE, "reg"] + list(args), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False,
                           env=dict(os.environ, DISPLAY=self.display.name))
        for key in (r"HKCU\Control Panel\Desktop", r"HKCC\Software\Fonts"):
            reg("add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", "144", "/f")
        self.addCleanup(reg, "delete", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/f")
        self.addCleanup(reg, "add", r"HKCC\Software\Fonts", "/v", "LogPixels", "/t", "REG_DWORD",
                        "/d", "96", "/f")
        inst = self.started()
        window = self.fitted_window(inst)
        self.assertEqual(window["dpi"], 144)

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

    def test_page_loads_once_the_secret_is_registered_and_keys_go_to_it(self):
        inst = self.started()
        order = [r["kind"] for r in inst.records
                 if r["kind"] in ("script", "script-added", "visible", "navigate")]
        # The first document must already run the script that carries the bridge's secret.
        self.assertEqual(order[:4], ["script", "script-added", "visible", "navigate"], order)
        navigated = next(i for i, r in enumerate(inst.records) if r["kind"] == "navigate")
        inst.record(lambda r: r["kind"] == "focus",
                    "the focus to move into the shown page", since=navigated + 1)
        # Back with Alt+Tab: the keys go to the page again, not to the empty host window.
        before = len(inst.records)
        inst.ask("activated", "the activation", cmd="activate")
        inst.record(lambda r: r["kind"] == "focus",
                    "the focus to move into the page on activation", since=before)

    def test_the_engine_is_a_control_panel_not_a_browser(self):
        inst = self.started()
        settings = inst.ask("settings", "the settings", cmd="settings")["values"]
        self.assertEqual(settings, {"devTools": False, "contextMenus": False, "zoom": False,
                                    "statusBar": False, "acceleratorKeys": False})
        allow, deny = 1, 2
        page = ORIGIN + "/index.html"
        # (origin, kind, state): loopback access beyond this SDK's kinds for the page only;
        # every kind the SDK names is refused, never left to a prompt.
        for uri, kind, state in [(page, 13, allow), (page, 14, allow), (page, 0, allow),
                                 (page, 2, deny), (page, 1, deny), (page, 3, deny),
                                 (page, 6, deny), (page, 12, deny),
                                 ("https://example.com/", 13, deny),
                                 ("https://example.com/", 0, deny),
                                 ("velmo://elsewhere/", 13, deny)]:
            answer = inst.ask("permission", "the permission", cmd="permission", uri=uri,
                              permission=kind)
            self.assertEqual(answer["state"], state, (uri, kind))

    def test_a_crashed_renderer_reloads_and_a_lost_browser_is_made_again(self):
        inst = self.started()
        before = len(inst.records)
        inst.ask("process-failed", "the renderer's crash", cmd="process-failed", failure=1)
        inst.record(lambda r: r["kind"] == "reload",
                    "the page to be loaded again", since=before)
        before = len(inst.records)
        inst.ask("process-failed", "the browser's end", cmd="process-failed", failure=0)
        inst.record(lambda r: r["kind"] == "closed",
                    "the old controller to be closed", since=before)
        inst.record(lambda r: r["kind"] == "environment",
                    "a new environment", since=before)
        inst.record(lambda r: r["kind"] == "navigate",
                    "the page in the new controller", since=before)
        # The new page's bridge works.
        secret = self.secret_of(inst)
        reply = self.bridge(inst, {"secret": secret, "id": 1, "cmd": "get_control_token"})
        self.assertTrue(reply["ok"])

    def tray_ops(self, inst):
        inst.poll()
        return [(r["op"], r["ok"]) for r in inst.records if r["kind"] == "tray"]

    def test_tray_icon_waits_for_a_late_notification_area(self):
        # At logon the notification area refuses the first adds: the shell tries again and the
        # icon comes.
        inst = self.started(VELMO_FAKE_TRAY_REFUSALS="3")
        wait_for(lambda: ("add", True) in self.tray_ops(inst), "the icon to be added",
                 last=lambda: self.tray_ops(inst))
        self.assertEqual(self.tray_ops(inst)[:4], [("add", False)] * 3 + [("add", True)])
        inst.send(cmd="exit-request", code=0)
        code, err = inst.wait_exit()
        self.assertEqual(code, 0, err)
        self.assertIn(("delete", True), self.tray_ops(inst))
        self.assert_tree_gone(inst)

    def test_without_a_notification_area_the_shell_runs_and_the_icon_comes_with_the_taskbar(self):
        inst = self.started(VELMO_FAKE_TRAY_REFUSALS="-1")
        wait_for(lambda: self.tray_ops(inst).count(("add", False)) >= 2, "the add to be retried")
        # Not fatal: the shell and its hub run on, the page answers.
        self.assertIsNone(inst.process.poll())
        secret = self.secret_of(inst)
        self.assertTrue(self.bridge(inst, {"secret": secret, "id": 1, "cmd": "get_port"})["ok"])
        # The taskbar announces itself: the icon is added.
        inst.ask("taskbar-announced", "the taskbar's announcement", cmd="taskbar-created")
        wait_for(lambda: ("add", True) in self.tray_ops(inst), "the icon to be added",
                 last=lambda: self.tray_ops(inst))
        inst.send(cmd="exit-request", code=0)
        code, _ = inst.wait_exit()
        self.assertEqual(code, 0)
        self.assertEqual(self.tray_ops(inst)[-1][0], "delete")
        self.assert_tree_gone(inst)

    def test_an_icon_never_confirmed_is_still_removed_at_exit(self):
        inst = self.started(VELMO_FAKE_TRAY_REFUSALS="-1")
        wait_for(lambda: ("add", False) in self.tray_ops(inst), "the refused add")
        inst.send(cmd="exit-request", code=0)
        code, _ = inst.wait_exit()
        self.assertEqual(code, 0)
        self.assertIn("delete", [op for op, _ in self.tray_ops(inst)])
        self.assert_tree_gone(inst)

    def open_picker(self, inst, secret, msg_id, args):
        message = {"secret": secret, "id": msg_id, "cmd": "plugin:dialog|open", "args": args}
        since = self.send_message(inst, message)
        wait_for(lambda: inst.ask("dialogs", "the dialogs", cmd="dialogs")["titles"],
                 "the picker to open")
        return message, since

    def test_pickers_answer_the_chosen_folder_and_file(self):
        inst = self.started()
        secret = self.secret_of(inst)
        folder = os.path.join(inst.root, "data", "copias")
        os.makedirs(folder)
        archive = os.path.join(folder, "copia.zip")
        open(archive, "w").close()

        def windows(path):
            return "Z:" + path.replace("/", "\\")

        message, since = self.open_picker(inst, secret, 1, {"directory": True,
                                                            "title": "Elegir carpeta"})
        self.assertEqual(inst.ask("dialogs", "the dialogs", cmd="dialogs")["titles"],
                         ["Elegir carpeta"])
        self.assertTrue(inst.ask("dialog-chosen", "the choice", cmd="dialog-choose",
                                 path=windows(folder))["typed"])
        reply = self.reply(inst, message, since)
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["value"].lower(), windows(folder).lower())

        message, since = self.open_picker(inst, secret, 2, {
            "directory": False, "filters": [{"name": "Copias", "extensions": ["zip"]}]})
        self.assertTrue(inst.ask("dialog-chosen", "the choice", cmd="dialog-choose",
                                 path=windows(archive))["typed"])
        reply = self.reply(inst, message, since)
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["value"].lower(), windows(archive).lower())

    def test_an_exit_request_closes_an_open_picker_and_the_shell_leaves(self):
        inst = self.started()
        secret = self.secret_of(inst)
        message, since = self.open_picker(inst, secret, 1, {"directory": True})
        inst.send(cmd="exit-request", code=0)
        # The picker answers null and the shell ends with its hub server's tree.
        self.assertEqual(self.reply(inst, message, since), {"id": 1, "ok": True, "value": None})
        code, _ = inst.wait_exit()
        self.assertEqual(code, 0)
        self.assert_tree_gone(inst)

    def test_show_brings_a_covered_window_to_the_front(self):
        inst = self.started()
        self.assertFalse(inst.ask("lowered", "another window in front", cmd="lower")["foreground"])
        # On a busy machine Wine's X driver may hand the focus to the covering window after the
        # shell's request has been served; a person would click the icon again, and so does this.
        for attempt in range(6):
            inst.send(cmd="tray-click", message=0x0201)  # left press
            try:
                wait_for(lambda: inst.ask("foreground", "the foreground",
                                          cmd="foreground")["foreground"],
                         "the main window to come to the front", timeout=15)
                break
            except AssertionError:
                if attempt == 5:
                    raise

    def test_a_failure_after_the_hub_started_ends_its_tree_before_the_message(self):
        inst = self.start(VELMO_FAKE_WEBVIEW2_HOLD="1")
        inst.connect()
        inst.record(lambda r: r["kind"] == "controller-requested", "the controller's request")
        wait_for(lambda: len(self.hub_tree(inst)) >= 3, "the stand-in hub's tree")
        # A profile folder the runtime cannot write: not a missing runtime.
        inst.send(cmd="complete-controller", hr=0x80070005 - (1 << 32))
        # While the message is on screen (the shell still running), the tree is already gone.
        wait_for(lambda: not self.hub_tree(inst), "the tree to end before the message closes")
        self.assertIsNone(inst.process.poll())
        code, err = inst.wait_exit_after_closing_the_message()
        self.assertEqual(code, 1)
        self.assertIn("Failed to setup app: the page host could not start: ", err)
        self.assertIn("(0x80070005)", err)
        self.assertNotIn("Runtime is missing", err)

    def test_closing_the_window_while_the_page_host_starts_ends_quietly(self):
        inst = self.start(VELMO_FAKE_WEBVIEW2_HOLD="1")
        inst.connect()
        inst.record(lambda r: r["kind"] == "controller-requested", "the controller's request")
        wait_for(lambda: len(self.hub_tree(inst)) >= 3, "the stand-in hub's tree")
        inst.send(cmd="complete-controller", closeFirst=True, hr=0x80004004 - (1 << 32))
        code, err = inst.wait_exit()
        self.assertEqual(code, 0, err)
        self.assertNotIn("Failed to setup app", err)
        self.assert_tree_gone(inst)

    def test_a_failed_installer_launch_on_a_spanish_windows_is_reported_readably(self):
        # On a Spanish Windows the system's messages have accents; the narrow API gives them in
        # the ANSI code page, which is not UTF-8.
        inst = self.started(LANG="es_ES.UTF-8", LC_ALL="es_ES.UTF-8")
        # A powershell.exe beside the shell that Windows cannot run: the launch itself fails.
        with open(os.path.join(inst.root, "powershell.exe"), "wb") as f:
            f.write(b"MZ")
        user = pwd.getpwuid(os.getuid()).pw_name
        updates = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", user, "Temp",
                               "velmo-hub-update")
        os.makedirs(updates, exist_ok=True)
        installer = os.path.join(updates, "VelmoHubSetup-9.8.7.exe")
        open(installer, "wb").close()
        self.addCleanup(os.remove, installer)
        secret = self.secret_of(inst)
        reply = self.bridge(inst, {"secret": secret, "id": 1, "cmd": "run_installer", "args": {
            "path": "C:\\users\\%s\\Temp\\velmo-hub-update\\VelmoHubSetup-9.8.7.exe" % user}})
        self.assertFalse(reply["ok"], reply)
        self.assertTrue(reply["error"].startswith("No se pudo iniciar el instalador: "), reply)
        # The system's message came through whole, accents and all.
        self.assertNotIn("\ufffd", reply["error"])
        self.assertTrue(any(ord(c) > 127 for c in reply["error"]), reply["error"])
        # The shell is still there to answer.
        self.assertTrue(self.bridge(inst, {"secret": secret, "id": 2, "cmd": "get_port"})["ok"])
        self.assertIsNone(inst.process.poll())

    def test_what_a_hub_that_ended_by_itself_left_behind_ends_at_restart_and_exit(self):
        # The hub server announces its port, starts a grandchild and an orphan, and ends when
        # the test says so.
        go = os.path.join(tempfile.mkdtemp(prefix="velmo-go-"), "go")
        self.addCleanup(shutil.rmtree, os.path.dirname(go), True)
        inst = self.started(VELMO_TEST_CHILD="say PORT=4321 flush grandchild orphan flush "
                                             "wait-file Z:%s exit 3" % go.replace("/", "\\"))
        secret = self.secret_of(inst)
        reply = self.bridge(inst, {"secret": secret, "id": 1, "cmd": "plugin:event|listen",
                                   "args": {"event": "agent-crashed", "id": 1}})
        self.assertTrue(reply["ok"], reply)
        old = self.tree_of_three(inst, "the stand-in hub, its grandchild and the orphan")
        before = len(inst.records)
        open(go, "w").close()
        # The page hears that its hub server ended.
        event = inst.record(lambda r: r["kind"] == "posted"
                            and r["message"].get("event") == "agent-crashed", "agent-crashed",
                            since=before)
        self.assertEqual(event["message"], {"event": "agent-crashed", "payload": None})
        # "Reintentar": nothing the old hub left behind survives the new start.
        os.remove(go)
        reply = self.bridge(inst, {"secret": secret, "id": 2, "cmd": "restart_agent"})
        self.assertTrue(reply["ok"], reply)
        self.assertFalse(old & set(self.hub_tree(inst)), "what the old hub left outlived the restart")
        wait_for(lambda: len(self.hub_tree(inst)) >= 3, "the new hub's tree")
        # The new hub ends by itself too; at exit nothing of it is left.
        open(go, "w").close()
        wait_for(lambda: len(self.hub_tree(inst)) < 3 or None, "the new hub to end by itself")
        inst.send(cmd="exit-request", code=0)
        code, _ = inst.wait_exit()
        self.assertEqual(code, 0)
        self.assert_tree_gone(inst)

    def test_without_a_runtime_the_shell_reports_it_and_ends(self):
        inst = self.start(loader=REAL_LOADER)
        code, err = inst.wait_exit_after_closing_the_message()
        self.assertEqual(code, 1)
        self.assertIn("Failed to setup app: the Microsoft Edge WebView2 Runtime is missing", err)
        self.assertIn("install the WebView2 Runtime", err)
        # The real loader fails before the hub server starts; the fatal path with a running hub
        # is tested above with a loader that fails later.
        self.assertFalse(self.hub_tree(inst))


if __name__ == "__main__":
    unittest.main(verbosity=2)
