"""The real shell with the real hub server, used as the person at the hub machine uses it.

Runs under Xvfb inside its own session D-Bus (see run.sh); reads and presses the page through the
accessibility tree, opens the tray menu with xdotool and closes the window as a window manager
does. Each shell run gets fresh ProgramData, temporary and autostart folders."""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import pyatspi

sys.path.insert(0, os.path.dirname(__file__))
from desktop import (App, alive, children_of, descendants, close_window, pids_with_env, proc_env,
                     proc_exe_name, screenshot, wait_for, x_window_by_title)

INSTALL = pathlib.Path(os.environ["E2E_INSTALL"])
OUT = pathlib.Path(os.environ["E2E_OUT"])
DISPLAY = os.environ["DISPLAY"]
STANDINS = pathlib.Path(__file__).parent / "standins"
# An installed package is started through its launcher on the PATH.
SHELL = pathlib.Path(os.environ.get("E2E_SHELL") or INSTALL / "velmo-hub")
HUB_NAME = "Velmo Hub"
UPDATE_VERSION = "9.1.0"
CREDENTIALS = "Contraseña del administrador local"
# With both set, the feed serves the real Windows installer and the stand-in PowerShell runs it
# under Wine in that prefix, so the update goes from the feed to an installed program.
REAL_INSTALLER = os.environ.get("E2E_REAL_INSTALLER")
WINEPREFIX = os.environ.get("E2E_WINEPREFIX")


FEED_SERVER = r"""
import hashlib, http.server, json, sys
version, installer = sys.argv[1], sys.argv[2].encode() * 4096
if len(sys.argv) > 3:
    installer = open(sys.argv[3], "rb").read()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        port = self.server.server_address[1]
        if self.path == "/feed.json":
            body = json.dumps({"version": version,
                               "url": f"http://127.0.0.1:{port}/VelmoHubSetup-{version}.exe",
                               "size": len(installer),
                               "sha256": hashlib.sha256(installer).hexdigest()}).encode()
        elif self.path == f"/VelmoHubSetup-{version}.exe":
            body = installer
        else:
            self.send_response(404); self.end_headers(); return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


class FeedServer:
    """A local update feed in a process of its own: the feed document and the installer it names."""

    def __init__(self):
        seed = "MZ stand-in installer "
        self.installer = seed.encode() * 4096
        args = [sys.executable, "-c", FEED_SERVER, UPDATE_VERSION, seed]
        if REAL_INSTALLER:
            self.installer = pathlib.Path(REAL_INSTALLER).read_bytes()
            args.append(REAL_INSTALLER)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Machine:
    """One person's machine: the folders the shell and the hub server use, kept across runs."""

    def __init__(self, name):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix=f"velmo-e2e-{name}-"))
        os.chmod(self.root, 0o755)
        self.program_data = self.root / "ProgramData"
        self.tmp = self.root / "tmp"
        self.config = self.root / "config"
        for d in (self.program_data, self.tmp, self.config):
            d.mkdir()
            os.chmod(d, 0o1777)
        self.powershell_exit = self.root / "powershell-exit"
        self.powershell_args = self.root / "powershell-args"
        self.wine_install_done = self.root / "wine-install-done"

    @property
    def data_dir(self):
        return self.program_data / "VelmoHub"

    @property
    def autostart(self):
        return self.config / "autostart" / "velmo-hub.desktop"

    def processes(self):
        return pids_with_env("ProgramData", str(self.program_data))

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class ShellRun:
    def __init__(self, machine, feed=None):
        self.machine = machine
        env = dict(os.environ)
        env.update({
            "ProgramData": str(machine.program_data),
            "TMPDIR": str(machine.tmp),
            "XDG_CONFIG_HOME": str(machine.config),
            "PATH": f"{STANDINS}:{env.get('PATH', '/usr/bin:/bin')}",
            "E2E_POWERSHELL_EXIT_FILE": str(machine.powershell_exit),
            "E2E_POWERSHELL_ARGS_FILE": str(machine.powershell_args),
            "E2E_WINE_INSTALL_DONE_FILE": str(machine.wine_install_done),
        })
        if feed is not None:
            env["VELMO_HUB_UPDATE_FEED"] = feed.url("/feed.json")
        self.log = open(OUT / f"shell-{int(time.time() * 1000)}.log", "wb")
        self.proc = subprocess.Popen([str(SHELL)], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.app = App()

    def hub_pid(self):
        hubs = [p for p in children_of(self.proc.pid) if proc_exe_name(p) == HUB_NAME]
        return hubs[0] if len(hubs) == 1 else None

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        finally:
            self.log.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pid in self.machine.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.log.close()

    def card_texts(self):
        return self.app.texts()

    def hub_tree(self):
        """The hub server and every process below it (PostgreSQL among them)."""
        hub = wait_for("the hub server process", self.hub_pid, 10)
        return descendants(hub)

    def wait_panel(self, timeout=60):
        """The control panel, ready to use. A first-run password dialog in front of it makes the
        panel inert; it can open before or after the panel's buttons are enabled (the hub server
        makes the password once its services are up), so it is acknowledged whenever it shows, as
        the person would."""
        app = self.app

        def ready():
            if self.acknowledge_first_run():
                return None
            button = app.find("push button", name="Reiniciar")
            if button is None or not button.getState().contains(pyatspi.STATE_ENABLED):
                return None
            return button

        return wait_for("the panel's Reiniciar enabled, no dialog in front", ready, timeout)

    def acknowledge_first_run(self):
        """Acknowledges the first-run password dialog when it is showing; answers whether it was."""
        app = self.app
        if not app.dialog(CREDENTIALS):
            return False
        app.press("Continuar")
        app.press("Sí, ya la guardé")
        wait_for("the dialog to close", lambda: app.dialog(CREDENTIALS) is None, 15)
        return True

    def card_badge(self, title):
        """The phase badge that follows a service card's heading."""
        texts = self.app.texts()
        for i, t in enumerate(texts):
            if t == title and i + 1 < len(texts):
                return texts[i + 1]
        return None


def describe(pids):
    """Process ids with their command lines, for a readable failure."""
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            out.append(f"{pid} {cmdline}")
        except OSError:
            pass
    return out


def exec_path(desktop_entry):
    """The program of a desktop entry's Exec line, its quotes removed."""
    for line in desktop_entry.splitlines():
        if line.startswith("Exec="):
            value = line[len("Exec="):].strip()
            return value[1:-1] if value.startswith('"') and value.endswith('"') else value
    return None


def tray_click(display, button=1):
    """Clicks the shell's icon in the XEmbed tray: the small window of the shell's class."""
    env = {**os.environ, "DISPLAY": display}

    def xdotool(*args):
        return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True).stdout

    def icon():
        # Only once the tray host has embedded and mapped it: a click before that goes elsewhere.
        for wid in xdotool("search", "--onlyvisible", "--class", "com.ostrel.velmo.hub").split():
            g = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", wid).split())
            if 0 < int(g["WIDTH"]) <= 64 and 0 < int(g["HEIGHT"]) <= 64:
                return int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2
        return None

    x, y = wait_for("the tray icon", icon, 20)
    xdotool("mousemove", str(x), str(y), "click", str(button))


class FirstStartAndDailyUse(unittest.TestCase):
    """One shell run on a fresh machine, through the day's tasks, ending with an update."""

    @classmethod
    def setUpClass(cls):
        cls.machine = Machine("daily")
        cls.feed = FeedServer()
        cls.run_ = ShellRun(cls.machine, cls.feed)

    @classmethod
    def tearDownClass(cls):
        cls.run_.kill()
        cls.feed.stop()
        cls.machine.remove()

    def test_1_first_start(self):
        app = self.run_.app
        title = CREDENTIALS
        wait_for("the first-run credentials dialog", lambda: app.dialog(title), 90)
        hub_env = self.machine.data_dir / "hub.env"
        self.assertTrue(hub_env.is_file())
        for sub in ("data/postgres", "data/minio", "logs", "backups"):
            self.assertTrue((self.machine.data_dir / sub).is_dir(), sub)
        self.assertEqual(oct(hub_env.stat().st_mode & 0o777), "0o600")
        shown = " ".join(app.dialog_texts(title))
        self.assertIn("Esta es la contraseña del administrador local (", shown)
        screenshot(DISPLAY, OUT / "credentials-dialog.png")
        app.press("Continuar")
        app.wait_text("Esta contraseña no se puede volver a mostrar.")
        app.press("Sí, ya la guardé")
        wait_for("the dialog to close", lambda: app.dialog(title) is None, 15)
        self.run_.wait_panel()
        time.sleep(2.5)  # several status polls: the dialog must not come back
        self.assertIsNone(app.dialog(title))
        app.wait_text("En ejecución", 90)
        # The start-up lines keep the console's two blanks after "LOG:".
        app.wait_text("LOG:  starting PostgreSQL 16.6 on x86_64-pc-windows", 10)
        screenshot(DISPLAY, OUT / "control-panel.png")

    def test_2_reset_password(self):
        app = self.run_.app
        app.press("Restablecer contraseña", 60)
        wait_for("the confirmation", lambda: app.dialog("Restablecer la contraseña del administrador"))
        app.press("Restablecer")
        title = "Nueva contraseña del administrador"
        wait_for("the reset-mode dialog", lambda: app.dialog(title), 30)
        self.assertIn("La contraseña anterior ya no funciona.", " ".join(app.dialog_texts(title)))
        app.press("Continuar")
        app.press("Sí, ya la guardé")
        wait_for("the dialog to close", lambda: app.dialog(title) is None, 15)

    def test_3_stop_and_start(self):
        app = self.run_.app
        # The stopping phase ("Deteniendo…") lasts as long as the hub server takes to stop, which
        # can be shorter than one read of the page on a busy machine; the page tests show it for
        # every STOPPING status. Here: the services really stop and start again.
        app.press("Detener", 60)
        wait_for("all services stopped", lambda: app.is_enabled("Iniciar servicios"), 90)
        wait_for("PostgreSQL stopped", lambda: self.run_.card_badge("PostgreSQL") == "Detenido", 30)
        self.assertEqual(self.run_.card_badge("Servidor"), "Detenido")
        app.press("Iniciar servicios")
        wait_for("PostgreSQL running", lambda: self.run_.card_badge("PostgreSQL") == "En ejecución", 90)
        wait_for("the server running", lambda: self.run_.card_badge("Servidor") == "En ejecución", 60)
        app.button("Detener", 30)

    def test_4_backup_and_restore(self):
        app = self.run_.app
        app.press("Respaldar ahora", 60)
        wait_for("the destination dialog", lambda: app.dialog("¿Dónde guardar el respaldo?"))
        app.button_contains("Esta máquina").queryAction().doAction(0)
        app.wait_text("Respaldo guardado en esta máquina.", 120)
        restore = app.button("Restaurar", 30)
        screenshot(DISPLAY, OUT / "backups-panel.png")
        restore.queryAction().doAction(0)
        wait_for("the restore confirmation", lambda: app.dialog("Restaurar respaldo"), 30)
        app.press("Sí, restaurar")
        app.wait_text("Restauración completada. Velmo Hub se está reiniciando con los datos del respaldo.", 180)
        # The safety copy made before the restore is listed too.
        app.wait_text("Antes de restaurar", 30)

    def test_5_restart(self):
        app = self.run_.app
        old_hub = wait_for("the hub server process", self.run_.hub_pid, 10)
        old_token = proc_env(old_hub)["VELMO_HUB_CONTROL_TOKEN"]
        # The starting view shown during a restart can be shorter than one read of the page on a
        # busy machine; the page tests show it for every restart. Here: a new hub server with the
        # same token replaces the old one, whose tree is gone, and the panel comes back.
        app.button("Reiniciar", 60).queryAction().doAction(0)

        def new_hub_ready():
            hub = self.run_.hub_pid()
            return hub if hub not in (None, old_hub) and app.is_enabled("Reiniciar") else None

        new_hub = wait_for("the new hub server and the panel", new_hub_ready, 90)
        self.assertNotEqual(new_hub, old_hub)
        self.assertEqual(proc_env(new_hub)["VELMO_HUB_CONTROL_TOKEN"], old_token)
        wait_for("the old hub server gone", lambda: not os.path.exists(f"/proc/{old_hub}/stat")
                 or open(f"/proc/{old_hub}/stat").read().rsplit(")", 1)[1].split()[0] == "Z", 10)
        app.wait_text("En ejecución", 90)

    def test_6_hub_killed_from_outside(self):
        app = self.run_.app
        hub = wait_for("the hub server process", self.run_.hub_pid, 10)
        os.kill(hub, signal.SIGKILL)
        app.wait_text("Velmo Hub no pudo iniciar.", 15)
        app.press("Reintentar")
        self.run_.wait_panel(90)
        wait_for("PostgreSQL running again", lambda: self.run_.card_badge("PostgreSQL") == "En ejecución", 120)

    def test_7_update(self):
        app = self.run_.app
        app.wait_text(f"Hay una versión {UPDATE_VERSION} disponible (tienes 0.1.0).", 60)
        self.machine.powershell_exit.write_text("1")
        app.press("Actualizar", 30)
        wait_for("the update confirmation", lambda: app.dialog(f"Actualizar a la versión {UPDATE_VERSION}"), 15)
        app.press("Actualizar ahora")
        app.wait_text("Se canceló la actualización.", 120)
        args = self.machine.powershell_args.read_text().splitlines()
        self.assertEqual(args[:3], ["-NoProfile", "-NonInteractive", "-Command"])
        installer = self.machine.tmp / "velmo-hub-update" / f"VelmoHubSetup-{UPDATE_VERSION}.exe"
        self.assertIn(str(installer), args[3])
        self.assertEqual(installer.read_bytes(), self.feed.installer)
        # The services were started again after the refused elevation.
        wait_for("PostgreSQL running again", lambda: self.run_.card_badge("PostgreSQL") == "En ejecución", 120)
        self.machine.powershell_exit.write_text("0")
        app.press("Reintentar", 30)
        wait_for("the update confirmation", lambda: app.dialog(f"Actualizar a la versión {UPDATE_VERSION}"), 15)
        tree = self.run_.hub_tree()
        app.press("Actualizar ahora")
        self.assertEqual(self.run_.wait_exit(120), 0)
        # The exit handling ended the hub server's whole tree before the shell ended.
        self.assertEqual(describe(alive(tree)), [])
        if REAL_INSTALLER and WINEPREFIX:
            # The downloaded installer, started with /P /UPDATE /R, installed the program.
            done = wait_for("the installer to end", lambda: self.machine.wine_install_done.exists()
                            and self.machine.wine_install_done.read_text().strip(), 300)
            self.assertEqual(done, "0")
            program = pathlib.Path(WINEPREFIX) / "drive_c" / "Program Files" / "Velmo Hub"
            self.assertTrue((program / "velmo-hub.exe").is_file())
            self.assertTrue((program / "Uninstall.exe").is_file())
            self.assertTrue((program / "app-image" / "Velmo Hub").is_dir())


class ExitAndLogonStart(unittest.TestCase):
    """Leaving the shell by the tray and by the window, and starting it again."""

    @classmethod
    def setUpClass(cls):
        cls.machine = Machine("exit")

    @classmethod
    def tearDownClass(cls):
        cls.machine.remove()

    def _start(self):
        run = ShellRun(self.machine)
        self.addCleanup(run.kill)
        run.wait_panel(90)
        try:
            # The first-run dialog may still open in front of the panel while this waits.
            wait_for("PostgreSQL running",
                     lambda: not run.acknowledge_first_run()
                     and run.card_badge("PostgreSQL") == "En ejecución", 90)
        except AssertionError:
            for log in ("hub.log", "postgres.log"):
                print((self.machine.data_dir / "logs" / log).read_text()[-1500:], file=sys.stderr)
            raise
        self.assertTrue(any(proc_exe_name(p) == "postgres" for p in run.hub_tree()))
        return run

    def test_1_tray_quit_then_logon_entry(self):
        run = self._start()
        entry = self.machine.autostart.read_text()
        self.assertIn("Name=Velmo Hub", entry)
        self.assertEqual(exec_path(entry), str(SHELL.resolve()))
        tray_click(DISPLAY, 1)
        quit_item = wait_for("the tray menu's Salir", lambda: run.app.menu_item("Salir"), 30)
        self.assertIsNotNone(run.app.menu_item("Mostrar Velmo Hub"))
        tree = run.hub_tree()
        self.assertTrue(quit_item.queryAction().doAction(0), "the menu refused the action")
        self.assertEqual(run.wait_exit(60), 0)
        # The exit handling ended the hub server's whole tree before the shell ended.
        self.assertEqual(describe(alive(tree)), [])

        # The person deleted the logon entry; the next start writes it back.
        self.machine.autostart.unlink()
        run = self._start()
        wait_for("the logon entry rewritten", lambda: self.machine.autostart.exists(), 15)
        self.assertEqual(exec_path(self.machine.autostart.read_text()), str(SHELL.resolve()))
        win = wait_for("the main window", lambda: x_window_by_title(DISPLAY, "Velmo Hub"), 15)
        tree = run.hub_tree()
        close_window(DISPLAY, win)
        self.assertEqual(run.wait_exit(60), 0)
        self.assertEqual(describe(alive(tree)), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
