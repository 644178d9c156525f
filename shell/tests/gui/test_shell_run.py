"""The installed shell with the real dashboard, under Xvfb, with the stand-in hub server as its
launcher: the page loads from the embedded files and calls the hub server from its own origin,
the window is fitted and centred, the logon entry is written, and closing the window or choosing
"Salir" in the tray each end the shell with code 0 after the hub server's whole tree, as do
SIGTERM, SIGINT, SIGHUP and the loss of the display; a fatal start-up failure is shown in a
message dialog and on standard error, and ends the shell."""

import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_test_support import (Install, alive, marked_processes, request_close, tree_pids,  # noqa: E402
                              wait_for)

import pyatspi  # noqa: E402

SHELL, _FIXTURE, STAND_IN = sys.argv[1:4]


def x(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout


def accessible_app():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "velmo-hub":
            return app
    return None


def find(node, role, name=None, depth=0):
    if node is None or depth > 40:
        return None
    try:
        if node.getRoleName() == role and (name is None or node.name == name):
            return node
        for i in range(node.childCount):
            hit = find(node.getChildAtIndex(i), role, name, depth + 1)
            if hit is not None:
                return hit
    except Exception:
        return None
    return None


def page_requests(inst):
    return [r for r in inst.records() if r["kind"] == "request"]


def step(text):
    print(f"  {time.strftime('%H:%M:%S')} {text}", flush=True)


def start_and_check_page(inst):
    inst.start()
    step("started")
    wait_for("a request of the page at the stand-in hub server", lambda: page_requests(inst), 90)
    for r in page_requests(inst):
        assert r["origin"] == "velmo://localhost", r
    step("the page called the hub server")
    doc = wait_for("the page's document in the accessibility tree",
                   lambda: find(accessible_app(), "document web"), 60)
    assert doc is not None
    step("the page is in the accessibility tree")
    return wait_for("the main window", lambda: x("search", "--name", "^Velmo Hub$").split(), 10)


def check_ended_with_tree(inst, how, started=True):
    """The shell ended with 0, and had ended the hub server's whole tree before it did."""
    step(f"waiting for the end after {how}")
    code, out, err = inst.wait(30)
    assert code == 0, f"{how}: exit code {code}; stderr:\n{err}"
    pids = tree_pids(inst.records())
    assert pids or not started, "the stand-in hub server never started"
    left = [p for p in pids if alive(p)] + marked_processes(inst)
    assert not left, f"{how}: processes of the hub server's tree left running: {left}"
    # The control token never appears in the shell's own output.
    for r in inst.records():
        if r["kind"] == "start":
            assert r["token"] not in out + err


def test_close_window():
    inst = Install(SHELL, STAND_IN)
    try:
        windows = start_and_check_page(inst)
        # Fitted to the 1280 by 800 screen (0.85 of 800 = 680) and centred on it. GTK's helper
        # windows and the tray icon share the title; the toplevel is the large one.
        sizes = [dict(line.split("=") for line in x("getwindowgeometry", "--shell", w).split())
                 for w in windows]
        fitted = [(g["WIDTH"], g["HEIGHT"], g["X"], g["Y"]) for g in sizes if int(g["WIDTH"]) > 100]
        assert fitted == [("900", "680", "190", "60")], sizes

        entry = os.path.join(inst.config, "autostart", "velmo-hub.desktop")
        with open(entry) as f:
            text = f.read()
        assert f'\nExec="{inst.exe}"\n' in text, text
        assert "X-GNOME-Autostart-enabled=true" in text and "Hidden" not in text, text

        # The request goes out while the display server is busy elsewhere (paused here), as on a
        # loaded machine; it must still reach the shell.
        xvfb = int(os.environ["VELMO_TEST_XVFB_PID"])

        def pause_server():
            os.kill(xvfb, signal.SIGSTOP)
            threading.Timer(0.5, os.kill, (xvfb, signal.SIGCONT)).start()

        try:
            request_close(windows, pause_server)
        finally:
            os.kill(xvfb, signal.SIGCONT)
        check_ended_with_tree(inst, "closing the main window")
    finally:
        inst.cleanup()


def main_windows():
    """The shell's main window once it is mapped (GTK's helper windows share its title)."""
    out = []
    for w in x("search", "--onlyvisible", "--name", "^Velmo Hub$").split():
        g = dict(line.split("=") for line in x("getwindowgeometry", "--shell", w).split())
        if int(g.get("WIDTH", 0)) > 100:
            out.append(w)
    return out


def test_close_as_soon_as_the_window_shows():
    inst = Install(SHELL, STAND_IN)
    try:
        inst.start()
        windows = wait_for("the main window", main_windows, 45, interval=0.02)
        request_close(windows)
        check_ended_with_tree(inst, "closing the window as soon as it showed", started=False)
    finally:
        inst.cleanup()


def test_end_signals():
    """Logout, `kill` and a closed terminal end the shell as "Salir" does."""
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        inst = Install(SHELL, STAND_IN)
        try:
            start_and_check_page(inst)
            inst.proc.send_signal(sig)
            check_ended_with_tree(inst, sig.name)
        finally:
            inst.cleanup()


def test_display_lost():
    """The display server going away ends the shell as "Salir" does."""
    display_file = tempfile.NamedTemporaryFile(prefix="velmo-display-", delete=False)
    server = subprocess.Popen(["Xvfb", "-displayfd", str(display_file.fileno()), "-screen", "0",
                               "1280x800x24", "-nolisten", "tcp"], pass_fds=(display_file.fileno(),),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    inst = Install(SHELL, STAND_IN)
    try:
        number = wait_for("the shell's own display server",
                          lambda: open(display_file.name).read().strip(), 60)
        inst.env["DISPLAY"] = f":{number}"
        inst.start()
        wait_for("a request of the page at the stand-in hub server",
                 lambda: page_requests(inst), 90)
        server.terminate()
        server.wait(30)
        check_ended_with_tree(inst, "losing the display")
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        display_file.close()
        os.unlink(display_file.name)
        inst.cleanup()


def test_tray_quit():
    inst = Install(SHELL, STAND_IN)
    try:
        start_and_check_page(inst)
        # Only once the tray host has embedded and mapped it: a click before that goes elsewhere.
        icon = wait_for("the tray icon",
                        lambda: x("search", "--onlyvisible", "--class", "com.ostrel.velmo.hub").split(), 30)
        g = dict(line.split("=") for line in x("getwindowgeometry", "--shell", icon[0]).split())
        cx, cy = int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2
        x("mousemove", str(cx), str(cy), "click", "1")
        app = accessible_app()
        show = wait_for("the tray menu", lambda: find(app, "menu item", "Mostrar Velmo Hub"), 15)
        quit_item = find(app, "menu item", "Salir")
        assert show is not None and quit_item is not None
        # The menu holds exactly the two items, in order.
        menu = quit_item.parent
        names = [menu.getChildAtIndex(i).name for i in range(menu.childCount)]
        assert names == ["Mostrar Velmo Hub", "Salir"], names
        assert quit_item.queryAction().doAction(0), "the menu refused the action"
        check_ended_with_tree(inst, "the tray's Salir")
    finally:
        inst.cleanup()


def test_fatal_start_is_shown_and_ends_the_shell():
    inst = Install(SHELL, STAND_IN)
    try:
        os.remove(os.path.join(inst.dir, "app-image", "Velmo Hub", "Velmo Hub"))
        inst.start()
        app = wait_for("the shell", accessible_app, 60)
        alert = wait_for("the fatal message dialog", lambda: find(app, "alert"), 60)
        texts = []
        todo = [alert]
        while todo:
            node = todo.pop()
            texts.append(node.name or "")
            todo.extend(node.getChildAtIndex(i) for i in range(node.childCount))
        assert any(t.startswith("failed to spawn Velmo Hub sidecar: ") for t in texts), texts
        wait_for("the dialog's button", lambda: find(alert, "push button"), 10).queryAction().doAction(0)
        code, out, err = inst.wait(30)
        assert code != 0, "a failed start must not end with success"
        assert err.startswith("failed to spawn Velmo Hub sidecar: "), err
    finally:
        inst.cleanup()


if __name__ == "__main__":
    failures = 0
    for test in (test_close_window, test_close_as_soon_as_the_window_shows, test_tray_quit,
                 test_end_signals, test_display_lost, test_fatal_start_is_shown_and_ends_the_shell):
        try:
            test()
            print(f"PASS {test.__name__}")
        except Exception as e:  # report every test, then fail
            failures += 1
            print(f"FAIL {test.__name__}: {e!r}")
    sys.exit(1 if failures else 0)
