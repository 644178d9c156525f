"""The Windows installer under Wine, as the shell's update and a person use it: a passive install
into a fresh prefix, an update that waits for the running program and leaves the data folder
alone, the restart after it, an update that gives up when the program never ends, and the
uninstall.

The installers under test are built from a small payload whose velmo-hub.exe is a stand-in (see
standin_program.c): it records each start and whether its files were replaced while it ran.
Environment: WINE, WINEPREFIX (booted, with a wineserver running), DISPLAY, and INSTALLER_A,
INSTALLER_B, INSTALLER_GIVES_UP (installers of payloads "A", "B" and "C"; the last one waits only a
few seconds)."""

import os
import pathlib
import subprocess
import time
import unittest

WINE = os.environ["WINE"]
PREFIX = pathlib.Path(os.environ["WINEPREFIX"])
DRIVE_C = PREFIX / "drive_c"
PROGRAM_DIR = DRIVE_C / "Program Files" / "Velmo Hub"
PROGRAM = r"C:\Program Files\Velmo Hub\velmo-hub.exe"
MARKS = DRIVE_C / "velmo-test"
DATA_DIR = DRIVE_C / "ProgramData" / "VelmoHub"
SHORTCUT = DRIVE_C / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Velmo Hub.lnk"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmo Hub"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
APPROVED_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"


def wine(*args, timeout=300):
    return subprocess.run([WINE, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def wine_start(*args):
    return subprocess.Popen([WINE, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)


def wait_for(what, check, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def reg_values(key):
    """The values of a registry key as {name: data}, or None when the key does not exist."""
    out = wine("reg", "query", key)
    if out.returncode != 0:
        return None
    values = {}
    for line in out.stdout.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) == 3 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2]
        elif len(parts) == 2 and parts[1].startswith("REG_"):
            values[parts[0]] = ""
    return values


def payload():
    return (PROGRAM_DIR / "payload-id.txt").read_text().strip()


def start_lines():
    log = MARKS / "starts.log"
    return [l for l in log.read_text().splitlines() if l.strip()] if log.exists() else []


class Installer(unittest.TestCase):
    """One machine through the installer's life; the steps build on each other."""

    def test_1_passive_install(self):
        done = wine(os.environ["INSTALLER_A"], "/P")
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        for name in ("velmo-hub.exe", "Uninstall.exe", "payload-id.txt", "app-image/Velmo Hub/Velmo Hub.exe"):
            self.assertTrue((PROGRAM_DIR / name).is_file(), name)
        self.assertEqual(payload(), "A")
        self.assertTrue(SHORTCUT.is_file())
        entry = reg_values(UNINSTALL_KEY)
        self.assertIsNotNone(entry)
        self.assertEqual(entry["DisplayName"], "Velmo Hub")
        self.assertEqual(entry["DisplayVersion"], os.environ.get("INSTALLER_A_VERSION", "0.1.0"))
        self.assertEqual(entry["Publisher"], "ostrel")
        self.assertEqual(entry["DisplayIcon"], PROGRAM + ",0")
        self.assertEqual(entry["UninstallString"], r'"C:\Program Files\Velmo Hub\Uninstall.exe"')
        # Without /R the installer starts nothing.
        self.assertEqual(start_lines(), [])

    def test_2_update_waits_for_the_running_program(self):
        # The restaurant's data: the update must leave it exactly as it is.
        DATA_DIR.mkdir(parents=True, exist_ok=True)
        hub_env = DATA_DIR / "hub.env"
        hub_env.write_text("VELMO_HUB_DATA_DIR=C:\\ProgramData\\VelmoHub\nPOSTGRES_PASSWORD=kept\n")
        before = (hub_env.read_bytes(), hub_env.stat().st_mtime_ns)

        program = wine_start(PROGRAM)
        wait_for("the program's start", lambda: len(start_lines()) == 1, 60)
        update = wine_start(os.environ["INSTALLER_B"], "/P", "/UPDATE", "/R")
        try:
            # While the program runs, the update holds its hands off the program files. This is the
            # one place a span of time is the point: the update must not go ahead within it.
            deadline = time.monotonic() + 4
            while time.monotonic() < deadline:
                self.assertIsNone(update.poll(), "the update ended while the program was running")
                self.assertEqual(payload(), "A")
                time.sleep(0.2)
            (MARKS / "release").write_text("")
            self.assertEqual(program.wait(60), 0)
            self.assertEqual(update.wait(300), 0)
        finally:
            for p in (program, update):
                if p.poll() is None:
                    p.kill()
        self.assertEqual(payload(), "B")
        self.assertFalse((MARKS / "replaced.log").exists(),
                         (MARKS / "replaced.log").read_text() if (MARKS / "replaced.log").exists() else "")
        self.assertEqual(reg_values(UNINSTALL_KEY)["DisplayVersion"],
                         os.environ.get("INSTALLER_B_VERSION", "0.1.1"))
        # "/R": the updated program was started again.
        lines = wait_for("the program started again", lambda: start_lines()[1:], 60)
        self.assertTrue(lines[0].endswith(" B"), lines)
        self.assertEqual((hub_env.read_bytes(), hub_env.stat().st_mtime_ns), before)

    def test_3_update_gives_up_when_the_program_never_ends(self):
        (MARKS / "release").unlink(missing_ok=True)
        program = wine_start(PROGRAM)
        try:
            wait_for("the program's start", lambda: len(start_lines()) == 3, 60)
            update = wine(os.environ["INSTALLER_GIVES_UP"], "/P", "/UPDATE")
            self.assertNotEqual(update.returncode, 0)
            self.assertEqual(payload(), "B")
            self.assertIsNone(program.poll())
        finally:
            (MARKS / "release").write_text("")
            program.wait(60)

    def test_4_uninstall_keeps_the_data(self):
        hub_env = DATA_DIR / "hub.env"
        before = hub_env.read_bytes()
        # The logon entry that the program writes for the user.
        self.assertEqual(wine("reg", "add", RUN_KEY, "/v", "Velmo Hub", "/d", f'"{PROGRAM}"', "/f").returncode, 0)
        self.assertEqual(wine("reg", "add", APPROVED_KEY, "/v", "Velmo Hub", "/t", "REG_BINARY",
                              "/d", "020000000000000000000000", "/f").returncode, 0)
        done = wine(r"C:\Program Files\Velmo Hub\Uninstall.exe", "/S")
        self.assertEqual(done.returncode, 0)
        # The uninstaller hands over to a copy of itself and returns at once.
        wait_for("the program folder removed", lambda: not PROGRAM_DIR.exists(), 120)
        wait_for("the uninstall entry removed", lambda: reg_values(UNINSTALL_KEY) is None, 60)
        self.assertFalse(SHORTCUT.exists())
        self.assertNotIn("Velmo Hub", reg_values(RUN_KEY) or {})
        self.assertNotIn("Velmo Hub", reg_values(APPROVED_KEY) or {})
        self.assertEqual(hub_env.read_bytes(), before)

    @unittest.skipUnless(os.environ.get("REAL_INSTALLER"), "no real installer was built")
    def test_5_the_real_installer(self):
        """The installer that dist/ ships, with the real program: installed passively, then removed."""
        done = wine(os.environ["REAL_INSTALLER"], "/P")
        self.assertEqual(done.returncode, 0)
        for name in ("velmo-hub.exe", "WebView2Loader.dll"):
            self.assertTrue((PROGRAM_DIR / name).is_file(), name)
        self.assertTrue((PROGRAM_DIR / "app-image" / "Velmo Hub").is_dir())
        self.assertEqual(reg_values(UNINSTALL_KEY)["DisplayVersion"], os.environ["REAL_VERSION"])
        self.assertEqual(wine(r"C:\Program Files\Velmo Hub\Uninstall.exe", "/S").returncode, 0)
        wait_for("the program folder removed", lambda: not PROGRAM_DIR.exists(), 120)


if __name__ == "__main__":
    unittest.main(verbosity=2)
