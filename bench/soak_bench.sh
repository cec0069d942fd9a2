#!/usr/bin/env bash
# Soak: wrk on a mix of signed-in routes, once on its own and once while 5000 idle connections,
# 50 slow readers (each downloading a large file at 1 KiB/s) and 1000 slow body senders (each
# announcing a body just under the JSON limit and sending a byte every 5 s) are held open, in one
# run. Prints the requests per second of each, their ratio (goal >= 0.8), the errors of the
# loaded run (goal 0), the server's resident memory before and after (goal flat) and its peak
# under load (goal: well under what the senders announce, bounded by --body-memory).
#
#   bench/soak_bench.sh [build-dir]   (default: build/ beside this script's parent)
#   DURATION=60s CONNECTIONS=256 THREADS=4 IDLE=5000 SLOW=50 SLOW_BODIES=1000 to change the load.
#
# Services as for download_bench.sh. Needs wrk, curl and python3. The idle and slow
# connections come from other loopback addresses (127.0.1.x, 127.0.2.x, 127.0.0.11 and up), as
# they would from other clients, so the cap per address does not refuse them.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=download_bench.sh
source "$here/download_bench.sh"

for tool in wrk python3; do
  if ! command -v "$tool" > /dev/null; then
    echo "missing: $tool" >&2
    exit 1
  fi
done
# Room for every held connection: the server caps connections below its descriptor limit.
ulimit -n 65536 2> /dev/null || ulimit -n "$(ulimit -Hn)"

bench_init "${1:-$here/../build}"
duration="${DURATION:-60s}"
connections="${CONNECTIONS:-256}"
threads="${THREADS:-4}"
idle="${IDLE:-5000}"
slow="${SLOW:-50}"
slow_bodies="${SLOW_BODIES:-1000}"
holder_pid=""
sampler_pid=""

soak_cleanup() {
  stop_pids "$sampler_pid" "$holder_pid"
  bench_cleanup
}
trap soak_cleanup EXIT

mkdir -p "$work/www" "$work/node" "$work/tree/Soak"
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"
for i in 1 2 3; do printf 'file %s\n' "$i" > "$work/tree/Soak/f$i.txt"; done
start_server "$work/www/big.bin" "$work/tree/Soak"

cat > "$work/mix.lua" <<LUA
local paths = {
  "/api/auth/session",
  "/api/files/get-drive",
  "/api/files/details/$file_id",
  "/api/files/getfile/$file_id",
  "/api/files/load-files/$folder_id",
  "/api/files/recents",
}
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", paths[(n % #paths) + 1], { ["Cookie"] = "OVAUTH=$session" })
end
LUA

# Holds IDLE connections that send nothing (opened again when the server closes them), SLOW
# downloads that read 1 KiB a second and SLOW_BODIES uploads of a JSON body just under the
# limit that send one byte every 5 s (opened again a second after the server cuts or refuses
# them), until killed.
cat > "$work/holder.py" <<'PY'
import selectors, socket, sys, time
port, idle, slow, target, cookie = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
bodies = int(sys.argv[6])
sel = selectors.DefaultSelector()
def source(base, i):
    return "%s.%d" % (base, 1 + i // 200)
def open_idle(i):
    s = socket.socket()
    s.bind((source("127.0.1", i), 0))
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    sel.register(s, selectors.EVENT_READ, ("idle", i))
def open_slow(i):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((source("127.0.2", i), 0))
    s.connect(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.1\r\nHost: soak\r\nCookie: OVAUTH=%s\r\n\r\n" % (target, cookie)).encode())
    s.setblocking(False)
    return s
for i in range(idle):
    open_idle(i)
slow_socks = [open_slow(i) for i in range(slow)]
def open_body(i):
    s = socket.socket()
    s.bind(("127.0.0.%d" % (11 + i // 200), 0))  # 200 a source address, beside wrk's 127.0.0.1
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    return s
body_head = ("POST /api/files/rename HTTP/1.1\r\nHost: soak\r\nCookie: OVAUTH=%s\r\n"
             "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n{" % (cookie, (1 << 20) - 1)).encode()
body_socks = [open_body(i) for i in range(bodies)]
body_sent = [False] * bodies
body_retry = [0.0] * bodies
last_trickle = 0.0
def trickle():
    now = time.monotonic()
    for i in range(bodies):
        s = body_socks[i]
        if s is None:
            if now >= body_retry[i]:
                body_socks[i], body_sent[i] = open_body(i), False
            continue
        try:
            s.send(b" " if body_sent[i] else body_head)
            body_sent[i] = True
            if s.recv(4096, socket.MSG_PEEK | socket.MSG_DONTWAIT) is not None:
                raise OSError  # answered (503, or cut): the server let go of it
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            body_socks[i], body_retry[i] = None, now + 1.0
print("held", flush=True)
last_read = 0.0
while True:
    if bodies and time.monotonic() - last_trickle >= 5.0:
        last_trickle = time.monotonic()
        trickle()
    for key, _ in sel.select(timeout=1.0):
        kind, i = key.data
        try:
            data = key.fileobj.recv(4096)
        except OSError:
            data = b""
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
            open_idle(i)
    if time.monotonic() - last_read < 1.0:
        continue
    last_read = time.monotonic()
    for i, s in enumerate(slow_socks):
        try:
            if not s.recv(1024):
                raise OSError
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            slow_socks[i] = open_slow(i)
PY

rss_mib() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$server_pid/status"; }
# Requests per second and errors (socket errors and non-2xx answers) of one wrk run.
run_wrk() {
  local out
  out="$(wrk -t"$threads" -c"$connections" -d"$duration" -s "$work/mix.lua" \
    "http://127.0.0.1:$server_port")"
  echo "$out" > "$work/wrk.last"
  local rps errors
  rps="$(awk '/Requests\/sec/ {print $2}' <<< "$out")"
  errors="$(awk '/Socket errors/ {gsub(",", ""); n += $4 + $6 + $8 + $10} /Non-2xx/ {n += $5} END {print n + 0}' <<< "$out")"
  echo "$rps $errors"
}

curl -sf -o /dev/null -H "Cookie: OVAUTH=$session" "http://127.0.0.1:$server_port/api/files/get-drive"
rss_before="$(rss_mib)"
read -r base_rps base_errors < <(run_wrk)

python3 "$work/holder.py" "$server_port" "$idle" "$slow" "/api/files/download/$file_id" \
  "$session" "$slow_bodies" > "$work/holder.out" 2> "$work/holder.err" &
holder_pid=$!
for _ in $(seq 1 300); do
  grep -q '^held' "$work/holder.out" 2> /dev/null && break
  if ! kill -0 "$holder_pid" 2> /dev/null; then cat "$work/holder.err" >&2; exit 1; fi
  sleep 0.1
done
sleep 6  # the slow bodies have sent their heads
# The server's peak resident memory while the load runs.
( peak=0; while kill -0 "$server_pid" 2> /dev/null; do
    now="$(awk '/VmRSS/ {print int($2 / 1024)}' "/proc/$server_pid/status")"
    (( now > peak )) && peak=$now && echo "$peak" > "$work/rss.peak"
    sleep 0.5
  done ) &
sampler_pid=$!
read -r load_rps load_errors < <(run_wrk)
kill "$sampler_pid" 2> /dev/null || true
wait "$sampler_pid" 2> /dev/null || true
sampler_pid=""
rss_peak="$(cat "$work/rss.peak" 2> /dev/null || echo 0)"
open_now="$(ls "/proc/$server_pid/fd" | wc -l)"
kill "$holder_pid" 2> /dev/null || true
wait "$holder_pid" 2> /dev/null || true
holder_pid=""
sleep 2
rss_after="$(rss_mib)"

echo "soak: wrk -t$threads -c$connections -d$duration on 6 signed-in routes, $(nproc) cores"
printf '%-44s %12s req/s  errors %s\n' "alone" "$base_rps" "$base_errors"
printf '%-44s %12s req/s  errors %s  ratio %s\n' \
  "with $idle idle, $slow slow readers, $slow_bodies slow bodies" \
  "$load_rps" "$load_errors" "$(ratio "$load_rps" "$base_rps")"
printf '%-44s %12s\n' "server descriptors open under load" "$open_now"
printf '%-44s %12s MiB before, %s MiB after\n' "server resident memory" "$rss_before" "$rss_after"
printf '%-44s %12s MiB (the slow bodies announce %s MiB)\n' "server peak resident memory under load" \
  "$rss_peak" "$slow_bodies"
