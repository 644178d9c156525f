"""The shell's page rules, seen from a page: a test-only build of the shell that embeds a fixture
page (tests/gui/fixture) instead of the dashboard. The page runs as any page would and reports
what it saw to the stand-in hub server; this test reads those reports and the processes.

Covered: the port and the control token through the bridge, the token equal to the child's
VELMO_HUB_CONTROL_TOKEN and kept across restart_agent, the content-security policy (hashed inline
script runs, an unhashed one does not, the style nonce, a fetch to localhost refused), the bridge's
refusals (unknown names, run_installer without a text path, no or wrong secret, a sandboxed frame
of another origin, a URL outside the opener rule), navigation away refused, agent-crashed reaching
the page, the file and folder pickers (a folder whose name is not UTF-8 refused as the picker's failure), the
default browser through the opener and from links, and the page's exit request ending the shell with its code after
the hub server's tree."""

import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_test_support import Install, alive, tree_pids, wait_for  # noqa: E402

_SHELL, FIXTURE, STAND_IN = sys.argv[1:4]

UNREADABLE_PATH = ("El nombre de la carpeta o del archivo elegido tiene caracteres que no se pueden "
                   "leer. Cámbialo o elige otro y vuelve a intentarlo.")


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout


def quietly(predicate):
    """The accessibility tree changes while it is read: a node that went away counts as not yet."""
    def attempt():
        try:
            return predicate()
        except Exception:
            return None
    return attempt


def app_nodes(root_filter=None):
    """Every accessible node of the shell, or of its top-level windows that root_filter admits."""
    import pyatspi

    desktop = pyatspi.Registry.getDesktop(0)
    apps = [desktop.getChildAtIndex(i) for i in range(desktop.childCount)]
    todo = []
    for a in apps:
        if a is None or a.name != "velmo-hub":
            continue
        if root_filter is None:
            todo.append(a)
        else:
            todo.extend(c for c in (a.getChildAtIndex(i) for i in range(a.childCount))
                        if c is not None and root_filter(c))
    while todo:
        node = todo.pop()
        try:
            yield node
            todo.extend(node.getChildAtIndex(i) for i in range(node.childCount))
        except Exception:
            continue


def picker_node(title, role, names=None, focused=False):
    import pyatspi

    for n in app_nodes(lambda w: w.name == title):
        try:
            if n.getRoleName() != role or (names is not None and n.name not in names):
                continue
            if focused and not n.getState().contains(pyatspi.STATE_FOCUSED):
                continue
            return n
        except Exception:
            continue
    return None


# The pickers' buttons, whatever the language of the machine.
OPEN = ("Open", "Abrir")
CANCEL = ("Cancel", "Cancelar")


def windows_shown():
    """The shell's top-level windows with their buttons, for a readable failure."""
    import pyatspi

    out = []
    desktop = pyatspi.Registry.getDesktop(0)
    for a in (desktop.getChildAtIndex(i) for i in range(desktop.childCount)):
        if a is None or a.name != "velmo-hub":
            continue
        for w in (a.getChildAtIndex(i) for i in range(a.childCount)):
            buttons = [n.name for n in app_nodes(lambda c, w=w: c == w)
                       if quietly(lambda n=n: n.getRoleName() == "push button")()]
            out.append((w.getRoleName(), w.name, buttons[:8]))
    return out


def press_in_picker(title, names):
    try:
        button = wait_for(f"the button {names[0]!r} of the picker {title!r}",
                          quietly(lambda: picker_node(title, "push button", names)), 60)
    except AssertionError as e:
        raise AssertionError(f"{e}; the shell shows: {windows_shown()}") from None
    assert button.queryAction().doAction(0), f"the picker's {names[0]!r} refused the action"


def picker_row(title, name_start):
    """The cell of the picker's file list whose name starts so, once the folder is listed."""
    for n in app_nodes(lambda w: w.name == title):
        if n.getRoleName() == "table cell" and (n.name or "").startswith(name_start):
            return n
    return None


def choose_in_picker(title, name_start, listed):
    """Waits for the picker with that title, which lists the shell's working folder, until every
    name in `listed` shows (the list fills and sorts as the folder is read, and a row read before
    that may stand for another file by the time it is used); then opens the entry whose name
    starts so, as a double click would. Or cancels the picker (name_start None)."""
    if name_start is None:
        press_in_picker(title, CANCEL)
        return
    wait_for(f"the picker {title!r} listing {listed}",
             quietly(lambda: all(picker_row(title, n) is not None for n in listed)), 60)
    row = picker_row(title, name_start)
    actions = row.queryAction()
    names = [actions.getName(i) for i in range(actions.nActions)]
    assert "activate" in names, f"the picker's row offers {names}"
    assert actions.doAction(names.index("activate")), "the picker's row refused the action"


def press_link(name):
    wait_for(f"the link {name!r}", quietly(lambda: next(
        (n for n in app_nodes() if n.getRoleName() == "link" and n.name == name), None)),
        30).queryAction().doAction(0)


def press_button(name):
    wait_for(f"the button {name!r}", quietly(lambda: next(
        (n for n in app_nodes() if n.getRoleName() == "push button" and n.name == name), None)),
        30).queryAction().doAction(0)


def install_fake_browser(inst):
    """A default browser for http and https that records the address it is given."""
    browser = os.path.join(inst.dir, "fake-browser")
    with open(browser, "w") as f:
        f.write("#!/usr/bin/python3\nimport json, os, sys\n"
                "with open(os.environ['VELMO_TEST_LOG'], 'a') as log:\n"
                "    log.write(json.dumps({'kind': 'browser', 'url': sys.argv[1]}) + '\\n')\n")
    os.chmod(browser, 0o755)
    apps = os.path.join(inst.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps)
    with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Navegador\nExec={browser} %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    os.makedirs(inst.config, exist_ok=True)
    with open(os.path.join(inst.config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
                "x-scheme-handler/https=fake-browser.desktop\n")


def main():
    inst = Install(FIXTURE, STAND_IN)
    try:
        install_fake_browser(inst)
        # The pickers open in the shell's working folder when the toolkit keeps no recent files:
        # the test picks from the list there, as a person would. It holds a backup file and a
        # folder named in Latin-1, as on an old USB stick.
        picks = os.path.join(inst.dir, "picks")
        os.mkdir(picks)
        chosen = os.path.join(picks, "copia-2024.ZIP")
        open(chosen, "w").close()
        os.mkdir(os.path.join(os.fsencode(picks), b"copias-caf\xe9"))
        gtk_settings = os.path.join(inst.config, "gtk-3.0")
        os.makedirs(gtk_settings, exist_ok=True)
        with open(os.path.join(gtk_settings, "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-recent-files-enabled=false\n")
        inst.start(cwd=picks)
        choose_in_picker("Elegir copia", "copia-2024.ZIP", ["copia-2024.ZIP", "copias-caf"])
        choose_in_picker("Elegir carpeta", None, [])
        # Into the Latin-1 folder; then the picker's Open chooses the folder it shows.
        choose_in_picker("Elegir carpeta ilegible", "copias-caf", ["copias-caf"])
        wait_for("the Latin-1 folder open in the picker", quietly(
            lambda: picker_row("Elegir carpeta ilegible", "copias-caf") is None), 60)
        press_in_picker("Elegir carpeta ilegible", OPEN)
        for href in ("https://example.com/from-link", "file:///etc/hosts"):
            press_link(href)
        press_button("Seguir")
        code, out, err = inst.wait(90)
        records = inst.records()
        starts = [r for r in records if r["kind"] == "start"]
        requests = [r for r in records if r["kind"] == "request"]
        reports = {}
        for r in requests:
            if r["path"] == "/report":
                body = json.loads(r["body"])
                reports[body["stage"]] = body
        problems = []

        def check(ok, what):
            if not ok:
                problems.append(what)

        check(code == 7, f"the page's exit(7) should end the shell with 7, got {code}")
        check(set(reports) == {"start", "after-navigation", "quit", "restarted", "pickers",
                                "opener"},
              f"reports seen: {sorted(reports)}")
        for r in requests:
            check(r["origin"] == "velmo://localhost", f"request without the page's origin: {r}")
        check(len(starts) == 2, f"expected the first hub server and its restart, got {starts}")

        first = reports.get("start", {})
        check(first.get("port") == (starts[0]["port"] if starts else None), "get_port answer")
        token = starts[0]["token"] if starts else ""
        check(re.fullmatch(r"[0-9a-f]{64}", token) is not None, f"child's token {token!r}")
        check(first.get("token") == token, "get_control_token differs from the child's token")
        check(first.get("secretSeen") is True, "the top frame did not get the bridge secret")
        check(first.get("hashedInlineRan") is True, "the hashed inline script did not run")
        check(first.get("unhashedInlineRan") is False, "an inline script without its hash ran")
        check(first.get("styleNonce") is True and first.get("styleApplied") is True,
              "the inline style did not get its nonce")
        check("refused" in first.get("localhostFetch", {}), "a fetch to localhost was allowed")
        check(not any(r["path"] == "/via-localhost" for r in requests), "localhost reached")

        refusals = first.get("refusals", {})
        for name, outcome in refusals.items():
            check("refused" in outcome, f"{name} was answered: {outcome}")
        check("get_ports" in refusals.get("unknown", {}).get("refused", ""), "unknown name text")
        check("plugin:shell|execute" in refusals.get("platformUnknown", {}).get("refused", ""),
              "unknown platform operation text")
        for name in ("installerNoPath", "installerNumber"):
            text = refusals.get(name, {}).get("refused", "")
            check("path" in text and "run_installer" in text, f"{name} refusal text: {text!r}")
        check(len(refusals) == 8, f"refusals reported: {sorted(refusals)}")

        frame = first.get("frame", {})
        check(frame.get("origin") == "null", f"the frame should be of an opaque origin: {frame}")
        check(frame.get("secretVisible") is False, "the secret reached a frame")
        check("refused" in frame.get("noSecret", {}) and "refused" in frame.get("guessedSecret", {}),
              f"a frame's message was answered: {frame}")

        check(reports.get("after-navigation", {}).get("stillHere") is True, "navigation left")
        check(not any(r["path"] == "/navigated-away" for r in requests), "navigation reached out")

        restarted = reports.get("restarted", {})
        check(restarted.get("events") == [{"event": "agent-crashed", "payload": None}],
              f"events seen by the page: {restarted.get('events')}")
        check(restarted.get("token") == token, "the token changed across restart_agent")
        check(len(starts) == 2 and starts[1]["token"] == token, "the restarted child's token")

        pickers = reports.get("pickers", {})
        check(pickers.get("file") == {"answered": chosen}, f"file picker: {pickers.get('file')}")
        check(pickers.get("folder") == {"answered": None}, f"folder picker: {pickers.get('folder')}")
        # Refused as the picker's failure, in words the page can show; the shell and its hub
        # server went on (the later stages ran against the same hub server).
        check(pickers.get("unreadable") == {"refused": UNREADABLE_PATH},
              f"a folder whose name is not UTF-8: {pickers.get('unreadable')}")

        check(reports.get("opener", {}).get("opened") == {"answered": None},
              f"open_url of an admitted URL: {reports.get('opener')}")
        second_port = starts[1]["port"] if len(starts) == 2 else None
        browsed = [r["url"] for r in records if r["kind"] == "browser"]
        check(browsed == [f"http://127.0.0.1:{second_port}/app/", "https://example.com/from-link"],
              f"the default browser was given: {browsed}")

        left = [p for p in tree_pids(records) if alive(p)]
        check(not left, f"processes of the hub server's tree left running: {left}")
        check(token == "" or token not in out + err, "the control token appeared in the output")

        if problems:
            print("stderr of the shell:\n" + err)
            for p in problems:
                print("FAIL " + p)
            sys.exit(1)
        print("PASS page rules")
    finally:
        inst.cleanup()


if __name__ == "__main__":
    main()
