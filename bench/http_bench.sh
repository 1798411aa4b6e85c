#!/usr/bin/env bash
# Throughput and latency of the local HTTP server: wrk with 50 keep-alive connections
# against "/health-check" and a 64 KB file below "/maps/", over loopback, on the real
# program started with a throw-away data folder and no window.
#
#   bench/http_bench.sh [path/to/velmora]
#
# Then SLOW_CLIENTS (default 200) connections each ask for a 4 MiB file below "/maps/"
# and read only the first bytes of the reply: the server's resident memory before and
# with them shows what a slow client of a large file costs.
#
# Environment: DURATION (default 10s), CONNECTIONS (50), THREADS (2), SERVER_CPUS (a
# taskset CPU list for the server, e.g. "0" to measure it on one core; default: all),
# WRK_CPUS (a taskset CPU list for wrk, e.g. "2-7", so that the load driver does not
# take turns with a pinned server; default: all).
set -euo pipefail

bin=${1:-${VELMORA_BIN:-build/src/app/velmora}}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-50}
threads=${THREADS:-2}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
[ -x "$bin" ] || { echo "no program at $bin (build it first)" >&2; exit 1; }

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
http_port=$(free_port)
game_port=$(free_port)
mkdir -p "$tmp/data" "$tmp/resources/maps"
head -c 65536 /dev/urandom > "$tmp/resources/maps/bench-64k.png"
head -c 4194304 /dev/urandom > "$tmp/resources/maps/bench-4m.png"

launch=("$bin")
if [ -n "${SERVER_CPUS:-}" ]; then launch=(taskset -c "$SERVER_CPUS" "$bin"); fi
HOLLOWFALL_DATA_DIR="$tmp/data" HOLLOWFALL_RESOURCE_DIR="$tmp/resources" \
  HOLLOWFALL_HTTP_PORT="$http_port" HOLLOWFALL_LIVEAPI_WS_PORT="$game_port" \
  HOLLOWFALL_GUI_NO_WINDOW=1 "${launch[@]}" >"$tmp/velmora.out" 2>&1 &
pid=$!

for _ in $(seq 1 100); do
  if curl -fsS "http://127.0.0.1:$http_port/health-check" >/dev/null 2>&1; then break; fi
  sleep 0.1
done
curl -fsS "http://127.0.0.1:$http_port/health-check" >/dev/null || { cat "$tmp/velmora.out" >&2; exit 1; }

driver=(wrk)
if [ -n "${WRK_CPUS:-}" ]; then driver=(taskset -c "$WRK_CPUS" wrk); fi
for path in ${PATHS:-/health-check /maps/bench-64k.png}; do
  echo "== GET $path: $connections connections, $threads wrk threads, $duration, server CPUs: ${SERVER_CPUS:-all}, wrk CPUs: ${WRK_CPUS:-all}"
  "${driver[@]}" -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$http_port$path" |
    grep -E "Requests/sec|Transfer/sec|Latency|50%|90%|99%|requests in|Non-2xx|Socket errors"
done

slow=${SLOW_CLIENTS:-200}
if [ "$slow" -gt 0 ]; then
  echo "== $slow slow clients of GET /maps/bench-4m.png (each reads 16 bytes, then nothing)"
  python3 - "$http_port" "$pid" "$slow" <<'PY'
import socket, sys, time
port, pid, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
before = rss()
conns = []
for _ in range(n):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET /maps/bench-4m.png HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    s.recv(16)
    conns.append(s)
time.sleep(1)
during = rss()
print(f"  resident memory: {before} KiB before, {during} KiB with {n} slow clients "
      f"({(during - before) / n:.1f} KiB per client)")
for s in conns:
    s.close()
PY
fi
