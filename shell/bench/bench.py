"""Start-up time and memory of the shell against a bare GTK + WebKitGTK window that shows the same
page files, side by side in one run. Time: from launching the program to the page's first request
at the (stand-in) hub server. Memory: PSS of the program and its web processes once the page has
made that request, the hub server's processes left out. Prints medians and the ratios. Given a
second shell binary (the same shell with an earlier page), runs it too and compares the two pages.
Run through shell/bench/run.sh."""

import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
from gui_test_support import Install, request_close, wait_for  # noqa: E402

SHELL, BARE, PAGE_DIR, STAND_IN = sys.argv[1:5]
RUNS = int(sys.argv[5]) if len(sys.argv) > 5 else 5
EARLIER = sys.argv[6] if len(sys.argv) > 6 and sys.argv[6] else None
SETTLE = 2.0


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def memory_mb(root, exclude):
    return sum(pss_kb(p) for p in descendants(root) if p not in exclude) / 1024.0


def close_gracefully(proc):
    """Closes the program's windows as a window manager would, then waits for it and its web
    processes, so that none of them eats into the next run."""
    family = descendants(proc.pid)
    ids = subprocess.run(["xdotool", "search", "--pid", str(proc.pid)], capture_output=True,
                         text=True).stdout.split()
    request_close(ids)
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(os.path.exists(f"/proc/{p}/exe") and
                                              os.readlink(f"/proc/{p}/exe") for p in family[1:]
                                              if os.path.exists(f"/proc/{p}")):
        time.sleep(0.1)


def first_request(inst):
    return wait_for("the page's first request",
                    lambda: next((r for r in inst.records() if r["kind"] == "request"), None), 60)


def run_shell(binary=SHELL):
    inst = Install(binary, STAND_IN)
    try:
        t0 = time.time()
        inst.start()
        req = first_request(inst)
        time.sleep(SETTLE)
        hub = {p for r in inst.records() if r["kind"] == "start" for p in (r["pid"], r["grandchild"])}
        result = req["t"] - t0, memory_mb(inst.proc.pid, hub)
        close_gracefully(inst.proc)
        return result
    finally:
        inst.cleanup()


def run_bare():
    inst = Install(SHELL, STAND_IN)  # only for its temp folder and log
    hub = bare = None
    try:
        t0 = time.time()
        hub = subprocess.Popen([STAND_IN], env=inst.env, stdout=subprocess.PIPE, text=True)
        port = hub.stdout.readline().strip().split("=", 1)[1]
        token = "0" * 64
        bare = subprocess.Popen([BARE, PAGE_DIR], env={**inst.env, "BENCH_PORT": port, "BENCH_TOKEN": token},
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        req = first_request(inst)
        time.sleep(SETTLE)
        result = req["t"] - t0, memory_mb(bare.pid, set())
        close_gracefully(bare)
        return result
    finally:
        for p in (bare, hub):
            if p is not None:
                p.send_signal(signal.SIGKILL)
                p.wait()
        inst.cleanup()


def main():
    shell_t, shell_m, bare_t, bare_m, early_t, early_m = [], [], [], [], [], []
    runners = [(run_shell, shell_t, shell_m), (run_bare, bare_t, bare_m)]
    if EARLIER:
        runners.insert(0, (lambda: run_shell(EARLIER), early_t, early_m))
    for runner, _, _ in runners:
        runner()  # warm the file cache for all
    for i in range(RUNS):
        # Alternate, so that drift of the machine's load touches all alike.
        for runner, times, mems in runners:
            t, m = runner()
            times.append(t)
            mems.append(m)
        earlier = f"earlier page {early_t[-1]:.3f} s {early_m[-1]:.1f} MB | " if EARLIER else ""
        print(f"run {i + 1}: {earlier}shell {shell_t[-1]:.3f} s {shell_m[-1]:.1f} MB | "
              f"bare {bare_t[-1]:.3f} s {bare_m[-1]:.1f} MB", flush=True)
    st, bt = statistics.median(shell_t), statistics.median(bare_t)
    sm, bm = statistics.median(shell_m), statistics.median(bare_m)
    print(f"start to first hub request (median of {RUNS}): shell {st:.3f} s, bare {bt:.3f} s, "
          f"ratio {st / bt:.2f}")
    print(f"PSS of the program and its web processes (median): shell {sm:.1f} MB, "
          f"bare {bm:.1f} MB, ratio {sm / bm:.2f}")
    if EARLIER:
        et, em = statistics.median(early_t), statistics.median(early_m)
        print(f"earlier page (median of {RUNS}): start to first hub request {et:.3f} s, "
              f"ratio to bare {et / bt:.2f}; PSS {em:.1f} MB, ratio to bare {em / bm:.2f}")
        print(f"this page against the earlier one: time ratio {st / et:.2f}, "
              f"PSS ratio {sm / em:.2f}")


if __name__ == "__main__":
    main()
