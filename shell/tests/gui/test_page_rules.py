"""The shell's page rules, seen from a page: a test-only build of the shell that embeds a fixture
page (tests/gui/fixture) instead of the dashboard. The page runs as any page would and reports
what it saw to the stand-in hub server; this test reads those reports and the processes.

Covered: the port and the control token through the bridge, the token equal to the child's
VELMO_HUB_CONTROL_TOKEN and kept across restart_agent, the content-security policy (hashed inline
script runs, an unhashed one does not, the style nonce, a fetch to localhost refused), the bridge's
refusals (unknown names, run_installer without a text path, no or wrong secret, a sandboxed frame
of another origin, a URL outside the opener rule), navigation away refused, agent-crashed reaching
the page, the file and folder pickers, the default browser through the
opener and from links, and the page's exit request ending the shell with its code after
the hub server's tree."""

import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_test_support import Install, alive, tree_pids, wait_for  # noqa: E402

_SHELL, FIXTURE, STAND_IN = sys.argv[1:4]


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout


def choose_in_picker(title, path):
    """Waits for the picker with that title, then types the path and confirms it, or cancels."""
    window = wait_for(f"the picker {title!r}", lambda: xdotool("search", "--name", f"^{title}$").split(), 60)[0]
    time.sleep(0.5)
    xdotool("windowfocus", "--sync", window)
    if path is None:
        xdotool("key", "--window", window, "Escape")
        return
    xdotool("key", "--window", window, "ctrl+l")
    time.sleep(0.3)
    xdotool("type", "--delay", "20", path)
    time.sleep(0.3)
    xdotool("key", "Return")


def press_link(name):
    import pyatspi

    def find():
        desktop = pyatspi.Registry.getDesktop(0)
        apps = [desktop.getChildAtIndex(i) for i in range(desktop.childCount)]
        todo = [a for a in apps if a is not None and a.name == "velmo-hub"]
        while todo:
            node = todo.pop()
            try:
                if node.getRoleName() == "link" and node.name == name:
                    return node
                todo.extend(node.getChildAtIndex(i) for i in range(node.childCount))
            except Exception:
                continue
        return None

    wait_for(f"the link {name!r}", find, 30).queryAction().doAction(0)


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
        chosen = os.path.join(inst.dir, "copia-2024.ZIP")
        open(chosen, "w").close()
        inst.start()
        choose_in_picker("Elegir copia", chosen)
        choose_in_picker("Elegir carpeta", None)
        for href in ("https://example.com/from-link", "file:///etc/hosts"):
            press_link(href)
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

        check(reports.get("opener", {}).get("opened") == {"answered": None},
              f"open_url of an admitted URL: {reports.get('opener')}")
        second_port = starts[1]["port"] if len(starts) == 2 else None
        browsed = [r["url"] for r in records if r["kind"] == "browser"]
        check(browsed == [f"http://127.0.0.1:{second_port}/app/", "https://example.com/from-link"],
              f"the default browser was given: {browsed}")

        time.sleep(0.2)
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
