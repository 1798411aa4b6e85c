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
# When nginx is installed (it is only a reference for this bench, never a part of the
# program), it runs side by side in the same run, on the same CPUs, with one worker:
# the same 64 KB file with sendfile, and a fixed reply of the health check's bytes.
# Each path is then measured on both, one after the other, and the ratios of requests
# per second and of the 99th percentile latency (Velmora / nginx) are printed. NGINX=0
# leaves it out. ROUNDS (default 1) measures each path that many times, the two
# servers taking turns, and then prints the median of the rounds' ratios: on a machine
# shared with other work, a load that comes and goes then weighs on both alike. The
# CPU time each server spent per request (user and system, from /proc) is printed too:
# unlike requests per second it hardly moves with what else the machine runs.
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
# nginx workers run as another user: they must reach the files.
chmod 755 "$tmp" "$tmp/resources" "$tmp/resources/maps"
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

# The reference: nginx with the same file and the health check's bytes as a fixed reply.
nginx_port=""
nginx_pid=""
nginx_bin=$(command -v nginx || true)
[ -z "$nginx_bin" ] && [ -x /usr/sbin/nginx ] && nginx_bin=/usr/sbin/nginx
if [ "${NGINX:-1}" != 0 ] && [ -n "$nginx_bin" ]; then
  nginx_port=$(free_port)
  mkdir -p "$tmp/nginx"
  curl -fsS "http://127.0.0.1:$http_port/health-check" > "$tmp/nginx/health.json"
  health=$(python3 -c 'import sys; print(open(sys.argv[1]).read().rstrip("\n").replace("\\", "\\\\").replace("\x27", "\\\x27"))' "$tmp/nginx/health.json")
  cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  keepalive_timeout 90s;
  client_body_temp_path $tmp/nginx; proxy_temp_path $tmp/nginx; fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx; scgi_temp_path $tmp/nginx;
  types { image/png png; }
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health-check { default_type application/json; return 200 '$health\n'; }
    location /maps/ { root $tmp/resources; }
  }
}
CONF
  nginx_launch=("$nginx_bin")
  if [ -n "${SERVER_CPUS:-}" ]; then nginx_launch=(taskset -c "$SERVER_CPUS" "$nginx_bin"); fi
  "${nginx_launch[@]}" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" >"$tmp/nginx/out" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 1 50); do
    if curl -fsS "http://127.0.0.1:$nginx_port/health-check" >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  if ! curl -fsS "http://127.0.0.1:$nginx_port/maps/bench-64k.png" >/dev/null 2>&1; then
    echo "nginx did not start; measuring Velmora alone" >&2
    cat "$tmp/nginx/out" "$tmp/nginx/error.log" >&2 2>/dev/null || true
    kill "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
    nginx_port=""
  fi
elif [ "${NGINX:-1}" != 0 ]; then
  echo "(nginx is not installed: no reference figures; apt-get install nginx-light for them)"
fi
# The worker that serves (worker_processes 1): the master only starts it.
nginx_worker=""
if [ -n "$nginx_pid" ]; then nginx_worker=$(pgrep -P "$nginx_pid" | head -1); fi
stop_nginx() { if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi; }
trap 'stop_nginx; cleanup' EXIT

driver=(wrk)
if [ -n "${WRK_CPUS:-}" ]; then driver=(taskset -c "$WRK_CPUS" wrk); fi
# The CPU time (clock ticks, user and system, all threads) a process has used.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# One wrk run against the server process $2; prints its figures and leaves
# "requests/s p99-in-ms cpu-us-per-request" in $tmp/last.
measure() {
  local before after
  before=$(cpu_ticks "$2")
  "${driver[@]}" -t"$threads" -c"$connections" -d"$duration" --latency "$1" > "$tmp/wrk.out"
  after=$(cpu_ticks "$2")
  grep -E "Requests/sec|Transfer/sec|Latency|50%|90%|99%|requests in|Non-2xx|Socket errors" "$tmp/wrk.out"
  python3 - "$tmp/wrk.out" "$before" "$after" "$(getconf CLK_TCK)" > "$tmp/last" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
m = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}
n = int(re.search(r"(\d+) requests in", text).group(1))
cpu_us = (int(sys.argv[3]) - int(sys.argv[2])) * 1e6 / int(sys.argv[4]) / max(n, 1)
print(rps, float(m.group(1)) * scale[m.group(2)] if m else 0, cpu_us)
PY
  read -r _ _ cpu < "$tmp/last"
  printf "    CPU per request: %.1f us\n" "$cpu"
}
uptime
rounds=${ROUNDS:-1}
for path in ${PATHS:-/health-check /maps/bench-64k.png}; do
  echo "== GET $path: $connections connections, $threads wrk threads, $duration, server CPUs: ${SERVER_CPUS:-all}, wrk CPUs: ${WRK_CPUS:-all}"
  : > "$tmp/ratios"
  for round in $(seq 1 "$rounds"); do
    [ "$rounds" -gt 1 ] && echo "-- round $round of $rounds"
    echo "-- Velmora"
    measure "http://127.0.0.1:$http_port$path" "$pid"
    read -r v_rps v_p99 v_cpu < "$tmp/last"
    if [ -n "$nginx_port" ]; then
      echo "-- nginx (reference)"
      measure "http://127.0.0.1:$nginx_port$path" "$nginx_worker"
      read -r n_rps n_p99 n_cpu < "$tmp/last"
      python3 -c 'import sys; v, n, vp, np_, vc, nc = map(float, sys.argv[1:]); print(f"-- ratio Velmora/nginx: {v / n:.2f}x requests/s, p99 {vp:.2f} ms against {np_:.2f} ms ({vp / np_ if np_ else 0:.2f}x); CPU per request {vc:.1f} us against {nc:.1f} us (nginx/Velmora {nc / vc if vc else 0:.2f}x)")' \
        "$v_rps" "$n_rps" "$v_p99" "$n_p99" "$v_cpu" "$n_cpu"
      echo "$v_rps $n_rps $v_p99 $n_p99 $v_cpu $n_cpu" >> "$tmp/ratios"
    fi
  done
  if [ -n "$nginx_port" ] && [ "$rounds" -gt 1 ]; then
    python3 - "$tmp/ratios" "$path" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
rps = statistics.median(r[0] / r[1] for r in rows)
p99 = statistics.median(r[2] / r[3] for r in rows if r[3])
cpu = statistics.median(r[5] / r[4] for r in rows if r[4])
print(f"-- median of {len(rows)} rounds, {sys.argv[2]}: {rps:.2f}x requests/s, p99 {p99:.2f}x, "
      f"CPU per request nginx/Velmora {cpu:.2f}x")
PY
  fi
done
uptime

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
