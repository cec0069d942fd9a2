#!/usr/bin/env bash
# Hostile clients beside normal users: normal users (USERS threads, each request on a new
# connection, as a visitor's browser opens them) alternate a signed-in GET and a small public
# JSON POST, once on their own and once while attackers hold the server: SLOW_BODIES
# connections from three addresses, each announcing a 1 MiB JSON body on a signed-in route with
# a made-up session cookie and sending 1.1 KB a second (just above --body-min-rate), and
# SLOW_HEADERS connections from many addresses that never finish their header, opened again as
# soon as the server closes them. The server's connection cap is held low (CAP) so that the
# slow headers reach it. Prints the normal users' success ratio (an expected answer within 5 s)
# and their median and 99th-percentile latency for both runs, the ratios of the loaded run to
# the run alone (goal: success 1.0, latency near 1), and the server's peak resident memory under
# attack (goal: far below what the slow bodies announce).
#
#   bench/attack_bench.sh [build-dir]   (default: build/ beside this script's parent)
#   DURATION=20 USERS=8 SLOW_BODIES=600 SLOW_HEADERS=3000 CAP=2000 to change the load.
#
# Services as for download_bench.sh. Needs python3. The attackers come from other loopback
# addresses (127.0.0.11 and up, 127.0.3.x), as they would from other clients.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=download_bench.sh
source "$here/download_bench.sh"
require_tools attack_bench.sh python3
ulimit -n 65536 2> /dev/null || ulimit -n "$(ulimit -Hn)"

bench_init "${1:-$here/../build}"
duration="${DURATION:-20}"
users="${USERS:-8}"
slow_bodies="${SLOW_BODIES:-600}"
slow_headers="${SLOW_HEADERS:-3000}"
cap="${CAP:-2000}"
attacker_pid=""
sampler_pid=""

attack_cleanup() {
  stop_pids "$sampler_pid" "$attacker_pid"
  bench_cleanup
}
trap attack_cleanup EXIT

mkdir -p "$work/node" "$work/tree/Attack"
printf 'file\n' > "$work/tree/Attack/f.txt"
OV_BENCH_MAX_CONNECTIONS="$cap" start_server - "$work/tree/Attack"

# The normal users: prints "ok failed p50_ms p99_ms".
cat > "$work/users.py" << 'PY'
import socket, sys, threading, time
port, cookie, users, duration = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
get = ("GET /api/files/get-drive HTTP/1.1\r\nHost: bench\r\nCookie: OVAUTH=%s\r\n"
       "Connection: close\r\n\r\n" % cookie).encode()
body = b'{"ID":"0000","Password":"not-it"}'
post = (b"POST /api/auth/password HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
        b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
asks = [(get, b" 200 "), (post, b" 404 ")]
lock = threading.Lock()
ok, failed, took = 0, 0, []
def one(request, expected):
    began = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(request)
            answer = b""
            while b"\r\n" not in answer:
                part = s.recv(4096)
                if not part:
                    break
                answer += part
        good = answer.startswith(b"HTTP/1.1") and expected in answer.split(b"\r\n", 1)[0] + b" "
    except OSError:
        good = False
    return good, time.monotonic() - began
def user(n):
    global ok, failed
    end = time.monotonic() + duration
    i = n
    while time.monotonic() < end:
        good, t = one(*asks[i % 2])
        i += 1
        with lock:
            if good:
                ok += 1
                took.append(t)
            else:
                failed += 1
threads = [threading.Thread(target=user, args=(n,)) for n in range(users)]
for t in threads: t.start()
for t in threads: t.join()
took.sort()
pick = lambda q: took[min(len(took) - 1, int(q * len(took)))] * 1000 if took else 0
print("%d %d %.2f %.2f" % (ok, failed, pick(0.5), pick(0.99)))
PY

# The attackers, until killed.
cat > "$work/attackers.py" << 'PY'
import os, selectors, socket, sys, time, uuid
port, bodies, headers = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
sel = selectors.DefaultSelector()
body_head = ("POST /api/files/rename HTTP/1.1\r\nHost: bench\r\nCookie: OVAUTH=%s\r\n"
             "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n{"
             % (uuid.uuid4(), 1 << 20)).encode()
def connect(source):
    s = socket.socket()
    s.bind((source, 0))
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    return s
def open_header(i):
    s = connect("127.0.3.%d" % (1 + i // 250))
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, ("header", i))
def open_body(i):
    s = connect("127.0.0.%d" % (11 + i * 3 // max(bodies, 1)))
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, ("body", i))
    return s
body_socks = {}
retry = {}
for i in range(headers): open_header(i)
for i in range(bodies): body_socks[i] = open_body(i)
print("attacking", flush=True)
trickle = b" " * 1100
last = 0.0
while True:
    now = time.monotonic()
    for i, at in list(retry.items()):
        if now >= at:
            del retry[i]
            body_socks[i] = open_body(i)
    for key, events in sel.select(timeout=0.2):
        kind, i = key.data
        s = key.fileobj
        if events & selectors.EVENT_WRITE:
            # Connected: the header's first line, or the body's head.
            try:
                s.send(b"GET /api/files/get-drive HTTP/1.1\r\nHost: b\r\n" if kind == "header" else body_head)
            except OSError:
                pass
            sel.modify(s, selectors.EVENT_READ, key.data)
            continue
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        # Answered (refused) or closed: the server let go of it; open it again.
        sel.unregister(s)
        s.close()
        if kind == "header":
            open_header(i)
        else:
            body_socks.pop(i, None)
            retry[i] = now + 1.0
    if now - last >= 1.0:
        last = now
        for i, s in list(body_socks.items()):
            try:
                s.send(trickle)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                pass
PY

run_users() { python3 "$work/users.py" "$server_port" "$session" "$users" "$duration"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; }
share() { awk -v ok="$1" -v failed="$2" 'BEGIN { n = ok + failed; if (n == 0) print "-"; else printf "%.3f", ok / n }'; }

read -r base_ok base_failed base_p50 base_p99 < <(run_users)
rss_before="$(awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$server_pid/status")"

python3 "$work/attackers.py" "$server_port" "$slow_bodies" "$slow_headers" \
  > "$work/attackers.out" 2> "$work/attackers.err" &
attacker_pid=$!
for _ in $(seq 1 300); do
  grep -q '^attacking' "$work/attackers.out" 2> /dev/null && break
  if ! kill -0 "$attacker_pid" 2> /dev/null; then cat "$work/attackers.err" >&2; exit 1; fi
  sleep 0.1
done
sleep 5  # the slow bodies have sent their heads and a few seconds of bytes
( peak=0; while kill -0 "$server_pid" 2> /dev/null; do
    now="$(awk '/VmRSS/ {print int($2 / 1024)}' "/proc/$server_pid/status")"
    (( now > peak )) && peak=$now && echo "$peak" > "$work/rss.peak"
    sleep 0.5
  done ) &
sampler_pid=$!
read -r load_ok load_failed load_p50 load_p99 < <(run_users)
open_now="$(ls "/proc/$server_pid/fd" | wc -l)"
kill "$sampler_pid" 2> /dev/null || true
wait "$sampler_pid" 2> /dev/null || true
sampler_pid=""
rss_peak="$(cat "$work/rss.peak" 2> /dev/null || echo 0)"

echo "attack: $users normal users for ${duration}s each run, a new connection a request; connection cap $cap; $(nproc) cores"
printf '%-40s %8s success (%s of %s)  p50 %s ms  p99 %s ms\n' "alone" \
  "$(share "$base_ok" "$base_failed")" "$base_ok" "$((base_ok + base_failed))" "$base_p50" "$base_p99"
printf '%-40s %8s success (%s of %s)  p50 %s ms  p99 %s ms\n' \
  "beside $slow_bodies slow bodies, $slow_headers slow headers" \
  "$(share "$load_ok" "$load_failed")" "$load_ok" "$((load_ok + load_failed))" "$load_p50" "$load_p99"
printf '%-40s %8s success  p50 %s  p99 %s\n' "ratio under attack to alone" \
  "$(ratio "$(share "$load_ok" "$load_failed")" "$(share "$base_ok" "$base_failed")")" \
  "$(ratio "$load_p50" "$base_p50")" "$(ratio "$load_p99" "$base_p99")"
printf '%-40s %8s\n' "server descriptors open under attack" "$open_now"
printf '%-40s %8s MiB before, peak %s MiB under attack (the slow bodies announce %s MiB)\n' \
  "server resident memory" "$rss_before" "$rss_peak" "$slow_bodies"
