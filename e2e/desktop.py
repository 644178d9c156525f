"""What the end-to-end tests need of the desktop: the accessibility tree of the shell's window
(read and pressed as a screen reader would), X windows, the tray and the processes of a run."""

import os
import subprocess
import time

import pyatspi
from gi.repository import Atspi

# A busy machine answers accessibility calls slowly: wait for the answer (30 s) rather than take
# the library's default of under a second as no answer, and retry or fail an action that was made.
Atspi.set_timeout(30000, 30000)


class Timeout(AssertionError):
    pass


def wait_for(what, predicate, timeout=30.0, interval=0.25):
    """Polls predicate until it answers something truthy; fails with `what` after timeout."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except Exception as e:  # the tree changes under our feet while the page re-renders
            last_error = e
        time.sleep(interval)
    raise Timeout(f"timed out waiting for {what}" + (f" (last error: {last_error})" if last_error else ""))


def _walk(node, depth=0, max_depth=60):
    if node is None or depth > max_depth:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from _walk(child, depth + 1, max_depth)


def node_text(node):
    try:
        return node.queryText().getText(0, -1).replace("\ufffc", "")
    except Exception:
        return ""


class App:
    """The shell's accessible application, found by its program name."""

    def __init__(self, names=("velmo-hub", "Velmo Hub"), timeout=30.0):
        self.names = names
        self.node = wait_for(f"the accessible application {names}", self._find, timeout)

    def _find(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name in self.names:
                return app
        return None

    def nodes(self):
        return list(_walk(self.node))

    def document(self):
        for n in self.nodes():
            if n.getRoleName() == "document web":
                return n
        return None

    def page_nodes(self):
        doc = self.document()
        return list(_walk(doc)) if doc is not None else []

    def texts(self):
        """Every text the page shows, in document order."""
        out = []
        for n in self.page_nodes():
            t = node_text(n).strip()
            if t:
                out.append(t)
        return out

    def has_text(self, fragment):
        return any(fragment in t for t in self.texts())

    def wait_text(self, fragment, timeout=30.0):
        try:
            return wait_for(f"the text {fragment!r}", lambda: self.has_text(fragment), timeout)
        except Timeout as e:
            raise Timeout(f"{e}; the page shows: {self.texts()}") from None

    def wait_no_text(self, fragment, timeout=30.0):
        return wait_for(f"the text {fragment!r} to go", lambda: not self.has_text(fragment), timeout)

    def find(self, role, name=None, contains=None):
        for n in self.nodes():
            try:
                if n.getRoleName() != role:
                    continue
                if name is not None and n.name != name:
                    continue
                if contains is not None and contains not in (n.name or "") + node_text(n):
                    continue
                return n
            except Exception:
                continue
        return None

    def button(self, name, timeout=30.0, enabled=True):
        def find_enabled():
            b = self.find("push button", name=name)
            if b is None:
                return None
            if enabled and not b.getState().contains(pyatspi.STATE_ENABLED):
                return None
            return b

        return wait_for(f"the button {name!r}" + (" enabled" if enabled else ""), find_enabled, timeout)

    def button_contains(self, fragment, timeout=30.0):
        return wait_for(f"a button with {fragment!r}", lambda: self.find("push button", contains=fragment), timeout)

    def press(self, name, timeout=30.0):
        b = self.button(name, timeout)
        b.queryAction().doAction(0)
        return b

    def menu_item(self, name):
        """An item of an open popup menu: menus are windows of their own, so only those are walked,
        not the page, which is large and slow to walk on a busy machine."""
        for i in range(self.node.childCount):
            window = self.node.getChildAtIndex(i)
            try:
                if window is None or window.getRoleName() != "window":
                    continue
            except Exception:
                continue
            for n in _walk(window):
                try:
                    if n.getRoleName() == "menu item" and n.name == name:
                        return n
                except Exception:
                    continue
        return None

    def is_enabled(self, name):
        b = self.find("push button", name=name)
        return b is not None and b.getState().contains(pyatspi.STATE_ENABLED)

    def dialog(self, title):
        return self.find("dialog", name=title)

    def dialog_texts(self, title):
        d = self.dialog(title)
        return [node_text(n).strip() for n in _walk(d) if node_text(n).strip()] if d else []


def x_window_by_title(display, title):
    out = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], env={**os.environ, "DISPLAY": display},
                         capture_output=True, text=True)
    ids = [int(x) for x in out.stdout.split()]
    return ids[0] if ids else None


def close_window(display, window_id):
    """Sends WM_DELETE_WINDOW, as a window manager does when the title bar's close button is pressed."""
    from Xlib import X, display as xdisplay, protocol

    d = xdisplay.Display(display)
    w = d.create_resource_object("window", window_id)
    wm_protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    ev = protocol.event.ClientMessage(window=w, client_type=wm_protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    w.send_event(ev, event_mask=X.NoEventMask)
    # Wait for the server's answer before hanging up: an X server that sees the connection
    # closed before it has read the request drops the request with the connection.
    d.sync()
    d.close()


def screenshot(display, path):
    subprocess.run(["import", "-display", display, "-window", "root", str(path)], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _process_table():
    """Parent id of every live (not zombie) process."""
    parent = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            parent[int(entry)] = int(fields[1])
    return parent


def _with_descendants(roots, parent):
    found = set(roots)
    grew = True
    while grew:
        grew = False
        for pid, ppid in parent.items():
            if ppid in found and pid not in found:
                found.add(pid)
                grew = True
    return sorted(found)


def pids_with_env(key, value):
    """Live processes whose environment holds key=value, and all their descendants (a program
    may start its children with an environment of its own): every process a run started,
    whatever became of its parent."""
    marker = f"{key}={value}".encode()
    parent = _process_table()
    marked = set()
    for pid in parent:
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    marked.add(pid)
        except OSError:
            continue
    return _with_descendants(marked, parent)


def proc_env(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        pairs = [p.split(b"=", 1) for p in f.read().split(b"\0") if b"=" in p]
    return {k.decode(errors="replace"): v.decode(errors="replace") for k, v in pairs}


def proc_exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return ""


def children_of(pid):
    return [p for p, pp in _process_table().items() if pp == pid]


def descendants(pid):
    """The process and everything below it, by parent ids (zombies left out)."""
    parent = _process_table()
    return _with_descendants([pid] if pid in parent else [], parent)


def alive(pids):
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    out.append(pid)
        except OSError:
            pass
    return out
