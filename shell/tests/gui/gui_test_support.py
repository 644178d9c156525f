"""Shared pieces of the desktop tests: a temp installation of a shell build with the stand-in hub
server as its launcher, the stand-in's records, and process checks."""

import json
import os
import shutil
import subprocess
import tempfile
import time

try:
    from gi.repository import Atspi

    # A busy machine answers accessibility calls slowly: wait for the answer (30 s) rather than take
    # the library's default of under a second as no answer.
    Atspi.set_timeout(30000, 30000)
except ImportError:  # the benchmark's machine may have no accessibility stack
    pass


class Install:
    def __init__(self, shell_binary, stand_in):
        self.dir = tempfile.mkdtemp(prefix="velmo-gui-test-")
        os.chmod(self.dir, 0o755)
        self.exe = os.path.join(self.dir, "velmo-hub")
        shutil.copy2(shell_binary, self.exe)
        os.makedirs(os.path.join(self.dir, "icons"))
        icon = os.path.join(os.path.dirname(shell_binary), "icons", "velmo-hub.png")
        if os.path.exists(icon):
            shutil.copy2(icon, os.path.join(self.dir, "icons"))
        app = os.path.join(self.dir, "app-image", "Velmo Hub")
        os.makedirs(app)
        shutil.copy2(stand_in, os.path.join(app, "Velmo Hub"))
        os.chmod(os.path.join(app, "Velmo Hub"), 0o755)
        self.log = os.path.join(self.dir, "hub-log.jsonl")
        self.config = os.path.join(self.dir, "config")
        self.env = {
            **os.environ,
            "ProgramData": os.path.join(self.dir, "ProgramData"),
            "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
            "VELMO_TEST_LOG": self.log,
        }
        self.proc = None

    def start(self, cwd=None):
        # Files, not pipes: the hub server and the web processes inherit them, and a pipe they
        # hold open would keep a reader waiting after the shell has gone.
        self.out = open(os.path.join(self.dir, "shell.out"), "w+")
        self.err = open(os.path.join(self.dir, "shell.err"), "w+")
        self.proc = subprocess.Popen([self.exe], env=self.env, stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL, text=True, cwd=cwd)
        return self.proc

    def output(self):
        self.out.flush()
        self.err.flush()
        with open(self.out.name) as o, open(self.err.name) as e:
            return o.read(), e.read()

    def wait(self, timeout):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            try:  # the shell's stacks help to see where it is stuck, where gdb is installed
                stack = subprocess.run(["gdb", "-p", str(self.proc.pid), "-batch", "-ex",
                                        "thread apply all bt 15"],
                                       capture_output=True, text=True, timeout=60).stdout
            except (OSError, subprocess.SubprocessError) as e:
                stack = f"(no stacks: {e})"
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"the shell did not end within {timeout} s; stderr:\n"
                                 f"{self.output()[1]}\nstacks:\n{stack}")
        out, err = self.output()
        return self.proc.returncode, out, err

    def records(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def cleanup(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for r in self.records():
            for pid in (r.get("pid"), r.get("grandchild")):
                if pid and alive(pid):
                    os.kill(pid, 9)
        shutil.rmtree(self.dir, ignore_errors=True)


def alive(pid):
    """A process that exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_for(what, predicate, timeout=30.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


def marked_processes(inst):
    """Live processes that carry this installation's log variable, the shell's own web processes
    left out: everything the hub server's tree started, whether or not it got to record itself."""
    marker = f"VELMO_TEST_LOG={inst.log}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            if os.path.basename(os.readlink(f"/proc/{entry}/exe")).startswith("WebKit"):
                continue
        except OSError:
            continue
        if alive(int(entry)):
            found.append(int(entry))
    return found


def tree_pids(records):
    """Every stand-in and grandchild a run started."""
    return [p for r in records if r["kind"] == "start" for p in (r["pid"], r["grandchild"])]


def request_close(window_ids, before_sending=None):
    """Sends WM_DELETE_WINDOW to each window, as a window manager does for the close button.
    `before_sending` runs once the connection is set up, just before the requests go out."""
    from Xlib import X, display as xdisplay, protocol

    d = xdisplay.Display(os.environ["DISPLAY"])
    protocols, delete = d.intern_atom("WM_PROTOCOLS"), d.intern_atom("WM_DELETE_WINDOW")
    if before_sending is not None:
        before_sending()
    for w in window_ids:
        win = d.create_resource_object("window", int(w))
        ev = protocol.event.ClientMessage(window=win, client_type=protocols,
                                          data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        win.send_event(ev, event_mask=X.NoEventMask)
    # Wait for the server's answer before hanging up: an X server that sees the connection
    # closed before it has read the requests drops them with the connection.
    d.sync()
    d.close()
