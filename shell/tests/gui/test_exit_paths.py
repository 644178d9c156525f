"""Exit requests that must not wait: the fixture build of the shell under Xvfb, its page told by
the stand-in hub server what to do. SIGTERM with the folder picker open closes the picker and ends
the shell with the hub server's tree; SIGTERM while the page floods the bridge with messages ends
it too, and the page's events reach it through such a flood; a hang-up ignored at start (as under
nohup) stays ignored."""

import os
import signal
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_test_support import Install, alive, tree_pids, wait_for  # noqa: E402

_SHELL, FIXTURE, STAND_IN = sys.argv[1:4]


def step(text):
    print(f"  {time.strftime('%H:%M:%S')} {text}", flush=True)


def reports(inst, stage):
    import json

    found = []
    for r in inst.records():
        if r["kind"] == "request" and r["path"] == "/report":
            body = json.loads(r["body"])
            if body.get("stage") == stage:
                found.append(body)
    return found


def start(scenario, ignore_hangup=False):
    inst = Install(FIXTURE, STAND_IN)
    inst.env["VELMO_TEST_SCENARIO"] = scenario
    if ignore_hangup:
        # As nohup starts a program: SIGHUP ignored, which it inherits.
        inst.out = open(os.path.join(inst.dir, "shell.out"), "w+")
        inst.err = open(os.path.join(inst.dir, "shell.err"), "w+")
        inst.proc = subprocess.Popen(
            [inst.exe], env=inst.env, stdout=inst.out, stderr=inst.err,
            stdin=subprocess.DEVNULL, text=True,
            preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    else:
        inst.start()
    step(f"started ({scenario})")
    return inst


def check_ended_with_tree(inst, how):
    code, _out, err = inst.wait(60)
    assert code == 0, f"{how}: exit code {code}; stderr:\n{err}"
    pids = tree_pids(inst.records())
    assert pids, "the stand-in hub server never started"
    left = [p for p in pids if alive(p)]
    assert not left, f"{how}: processes of the hub server's tree left running: {left}"


def picker_windows():
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Elegir carpeta$"],
                          capture_output=True, text=True).stdout.split()


def test_sigterm_closes_an_open_picker():
    inst = start("picker")
    try:
        wait_for("the page asking for the picker", lambda: reports(inst, "picker-open"), 90)
        wait_for("the folder picker on the screen", picker_windows, 60)
        step("the picker is open")
        inst.proc.send_signal(signal.SIGTERM)
        check_ended_with_tree(inst, "SIGTERM with the picker open")
    finally:
        inst.cleanup()


def test_sigterm_behind_a_message_flood():
    inst = start("flood")
    try:
        wait_for("the page flooding the bridge", lambda: reports(inst, "flooding"), 90)
        step("the page floods the bridge")
        inst.proc.send_signal(signal.SIGTERM)
        check_ended_with_tree(inst, "SIGTERM behind a message flood")
    finally:
        inst.cleanup()


def test_events_reach_a_page_that_floods_the_bridge():
    inst = start("flood-events")
    try:
        wait_for("the page flooding the bridge", lambda: reports(inst, "flooding"), 90)
        first = [r for r in inst.records() if r["kind"] == "start"][0]
        try:  # the stand-in ends as it answers
            urllib.request.urlopen(f"http://127.0.0.1:{first['port']}/quit", timeout=30).read()
        except OSError:
            pass
        step("the hub server ended")
        wait_for("the page's restart after agent-crashed reached it",
                 lambda: len([r for r in inst.records() if r["kind"] == "start"]) >= 2, 60)
        inst.proc.send_signal(signal.SIGTERM)
        check_ended_with_tree(inst, "SIGTERM after the restart")
    finally:
        inst.cleanup()


def test_hangup_ignored_at_start_stays_ignored():
    inst = start("ping", ignore_hangup=True)
    try:
        wait_for("the page's first answer", lambda: reports(inst, "ping"), 90)
        inst.proc.send_signal(signal.SIGHUP)
        # The shell still answers the page well after the hang-up: its loop has long handled it.
        seen = len(reports(inst, "ping"))
        wait_for("the page's answers after the hang-up",
                 lambda: len(reports(inst, "ping")) >= seen + 10 or inst.proc.poll() is not None, 60)
        assert inst.proc.poll() is None, "a hang-up ignored at start ended the shell"
        inst.proc.send_signal(signal.SIGTERM)
        check_ended_with_tree(inst, "SIGTERM after the hang-up")
    finally:
        inst.cleanup()


if __name__ == "__main__":
    failures = 0
    for test in (test_sigterm_closes_an_open_picker, test_sigterm_behind_a_message_flood,
                 test_events_reach_a_page_that_floods_the_bridge,
                 test_hangup_ignored_at_start_stays_ignored):
        try:
            test()
            print(f"PASS {test.__name__}")
        except Exception as e:  # report every test, then fail
            failures += 1
            print(f"FAIL {test.__name__}: {e!r}")
    sys.exit(1 if failures else 0)
