"""Closes the shell's main window many times, at different moments after start, and counts how
often the shell ended (with code 0, its hub server's tree gone) within 10 s of the close request.
Not part of CI: a check that the close request is never lost, to be run on a busy machine.

    shell/tests/gui/run_under_xvfb.sh /usr/bin/python3 -u shell/tests/gui/close_stress.py \\
        build/velmo-hub shell/tests/gui/stand_in_hub.py [TRIES]

Each installation is started twice (a first start on a fresh data folder, then a later start),
and each start is closed at one of these moments: as soon as the window shows, at the page's
first request to the hub server, after 1, 3, 5 or 10 status polls, or at a random time up to
8 s after the page's first request."""

import collections
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_test_support import Install, alive, marked_processes, request_close, tree_pids, wait_for  # noqa: E402

SHELL, STAND_IN = sys.argv[1:3]
TRIES = int(sys.argv[3]) if len(sys.argv) > 3 else 100


def x(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout


def main_windows(pid):
    out = []
    for w in x("search", "--onlyvisible", "--pid", str(pid), "--name", "^Velmo Hub$").split():
        g = dict(line.split("=") for line in x("getwindowgeometry", "--shell", w).split() if "=" in line)
        if int(g.get("WIDTH", 0)) > 100:
            out.append(w)
    return out


def requests(inst, path=None):
    return [r for r in inst.records() if r["kind"] == "request" and (path is None or r["path"] == path)]


def status_polls(inst):
    return len(requests(inst, "/api/status"))


MOMENTS = ["window shown", "first request", "1 poll", "3 polls", "5 polls", "10 polls", "random"]


def wait_for_moment(inst, moment):
    if moment == "window shown":
        return
    wait_for("the page's first request", lambda: requests(inst), 60, interval=0.02)
    if moment.endswith("poll") or moment.endswith("polls"):
        n = int(moment.split()[0])
        wait_for(f"{n} status polls", lambda: status_polls(inst) >= n, 60, interval=0.02)
    elif moment == "random":
        time.sleep(random.uniform(0, 8))


def stacks(pid):
    try:
        return subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 12"],
                              capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError) as e:
        return f"(no stacks: {e})"


def one_close(inst, moment, start_number):
    started = time.monotonic()
    proc = inst.start()
    windows = wait_for("the main window", lambda: main_windows(proc.pid), 60, interval=0.02)
    wait_for_moment(inst, moment)
    after = time.monotonic() - started
    request_close(windows)
    sent = time.monotonic()
    try:
        code = proc.wait(10)
    except subprocess.TimeoutExpired:
        print(f"  LOST: start {start_number}, {moment}, {after:.1f} s after start; "
              f"stacks:\n{stacks(proc.pid)}", flush=True)
        proc.kill()
        proc.wait()
        return False, after, None
    took = time.monotonic() - sent
    left = [p for p in tree_pids(inst.records()) if alive(p)] + marked_processes(inst)
    if code != 0 or left:
        print(f"  WRONG END: start {start_number}, {moment}: code {code}, left running {left}",
              flush=True)
        return False, after, took
    return True, after, took


def main():
    tally = collections.defaultdict(lambda: [0, 0])
    endings = []
    failures = 0
    tries = 0
    while tries < TRIES:
        inst = Install(SHELL, STAND_IN)
        try:
            for start_number in (1, 2):
                if tries >= TRIES:
                    break
                moment = MOMENTS[tries % len(MOMENTS)] if tries < len(MOMENTS) * 2 else random.choice(MOMENTS)
                ok, after, took = one_close(inst, moment, start_number)
                tries += 1
                tally[moment][0] += 1
                if not ok:
                    tally[moment][1] += 1
                    failures += 1
                if took is not None:
                    endings.append(took)
                print(f"{tries:4d} {'ok  ' if ok else 'FAIL'} start {start_number} {moment:13s} "
                      f"closed {after:5.1f} s after start"
                      + (f", ended {took:.2f} s later" if took is not None else ""), flush=True)
        finally:
            inst.cleanup()
    print("\nmoment          tries  lost")
    for moment in MOMENTS:
        print(f"{moment:15s} {tally[moment][0]:5d} {tally[moment][1]:5d}")
    endings.sort()
    if endings:
        print(f"time from the close request to the end: median {endings[len(endings) // 2]:.2f} s, "
              f"slowest {endings[-1]:.2f} s")
    print(f"{tries - failures} of {tries} closes ended the shell")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
