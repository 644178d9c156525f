#!/usr/bin/env bash
# Status calls per second and p99 latency of the hub server on loopback, side by side with a
# plain cpp-httplib server that answers a constant status record; the memory of both at rest; then
# the hub's status again while 100 slow clients (a header line a second, never finishing) and 500
# idle connections are held open against its control port, reconnecting whenever the hub closes
# them. Not a test: it prints figures. Usage: hub/bench/status_bench.sh [build-folder] [seconds] [rounds]
# The build folder (build-bench by default) is configured as CI builds: optimised, with debug
# information.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build-bench}
seconds=${2:-10}
rounds=${3:-3}
command -v wrk >/dev/null || { echo "wrk is missing (scripts/bootstrap.sh installs it)"; exit 1; }
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_BUILD_GUI=OFF \
    -DVELMO_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j2 --target velmo_hub_server hub_bench_plain_server >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Starts a program that announces "PORT=…"; sets $port and $pid.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    grep -q '^PORT=' "$work/$name.out" 2>/dev/null && break
    sleep 0.1
  done
  port=$(sed -n 's/^PORT=//p' "$work/$name.out")
  [ -n "$port" ] || { echo "$name announced no port"; cat "$work/$name.err"; exit 1; }
}

mkdir -p "$work/VelmoHub/data/postgres" "$work/tmp" "$work/no-pgsql"
# The hub as the shell starts it, without PostgreSQL and MinIO programs: the status record it
# answers is built from live state all the same.
start hub env -i PATH="$PATH" \
  VELMO_HUB_CONTROL_TOKEN="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
  VELMO_HUB_DATA_DIR="$work/VelmoHub/data/postgres" VELMO_HUB_POSTGRES_BIN_DIR="$work/no-pgsql" \
  VELMO_HUB_MINIO_BIN_DIR="$work/no-minio" VELMO_HUB_SERVER_PORT="$(free_port)" \
  VELMO_HUB_POSTGRES_PORT="$(free_port)" VELMO_HUB_MINIO_PORT="$(free_port)" \
  VELMO_HUB_UPDATE_FEED=http://127.0.0.1:1/feed.json TMPDIR="$work/tmp" \
  "$build/hub/velmo-hub-server"
hub_port=$port hub_pid=$pid
start plain "$build/hub/plain-status-server"
plain_port=$port plain_pid=$pid
sleep 2

# Memory at rest, before any load: resident set and proportional set size.
memory() {
  awk '/^Rss:/ {rss=$2} /^Pss:/ {pss=$2} END {printf "%.1f MB RSS, %.1f MB PSS", rss/1024, pss/1024}' \
    "/proc/$1/smaps_rollup"
}
hub_mem=$(memory "$hub_pid")
plain_mem=$(memory "$plain_pid")

# One wrk run; prints "requests/s p99-in-ms".
run() {
  local p=$1
  wrk -t2 -c8 -d"${seconds}s" --latency -H "Host: 127.0.0.1:$p" -H "Origin: velmo://localhost" \
    "http://127.0.0.1:$p/api/status" >"$work/wrk.txt"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' "$work/wrk.txt")
  echo "$rps $p99"
}

# Alternate the two servers so that both see the same load from the machine's other work.
declare -a hub_runs plain_runs
for round in $(seq "$rounds"); do
  plain_runs+=("$(run "$plain_port")")
  hub_runs+=("$(run "$hub_port")")
done
best() { printf '%s\n' "$@" | sort -k1,1 -g -r | head -1; }
read -r hub_rps hub_p99 <<<"$(best "${hub_runs[@]}")"
read -r plain_rps plain_p99 <<<"$(best "${plain_runs[@]}")"

# The hub under slow and idle clients, held open by a helper for the length of one wrk run.
cat >"$work/hold.py" <<'PY'
import selectors, socket, sys, time
port, slow_n, idle_n, seconds = (int(a) for a in sys.argv[1:5])
sel = selectors.DefaultSelector()
conns = {}
def open_one(kind):
    try:
        s = socket.create_connection(("127.0.0.1", port))
    except OSError:
        return
    s.setblocking(False)
    if kind == "slow":
        s.send(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port)
    conns[s] = kind
    sel.register(s, selectors.EVENT_READ)
for _ in range(slow_n): open_one("slow")
for _ in range(idle_n): open_one("idle")
print("held", flush=True)
end = time.time() + seconds
next_tick = time.time()
while time.time() < end:
    for key, _ in sel.select(timeout=0.2):
        s = key.fileobj
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        if not data:
            kind = conns.pop(s)
            sel.unregister(s)
            s.close()
            open_one(kind)
    if time.time() >= next_tick:
        next_tick += 1
        for s, kind in list(conns.items()):
            if kind == "slow":
                try:
                    s.send(b"X-A: b\r\n")
                except OSError:
                    pass
PY
python3 "$work/hold.py" "$hub_port" 100 500 $((seconds + 4)) >"$work/hold.out" &
hold_pid=$!
pids+=("$hold_pid")
for _ in $(seq 100); do grep -q held "$work/hold.out" 2>/dev/null && break; sleep 0.1; done
sleep 1
read -r held_rps held_p99 <<<"$(run "$hub_port")"
wait "$hold_pid" 2>/dev/null || true

printf '%-28s %14s %10s   %s\n' "server" "status calls/s" "p99 (ms)" "memory at rest"
printf '%-28s %14.0f %10.2f   %s\n' "plain cpp-httplib" "$plain_rps" "$plain_p99" "$plain_mem"
printf '%-28s %14.0f %10.2f   %s\n' "Velmo Hub server" "$hub_rps" "$hub_p99" "$hub_mem"
awk -v h="$hub_rps" -v p="$plain_rps" -v hl="$hub_p99" -v pl="$plain_p99" \
  'BEGIN {printf "ratio hub/plain: throughput %.2f, p99 %.2f (best of %s rounds of %s s each)\n", h/p, hl/pl, "'"$rounds"'", "'"$seconds"'"}'
printf 'hub with 100 slow + 500 idle connections held open: %.0f status calls/s, p99 %.2f ms\n' \
  "$held_rps" "$held_p99"
