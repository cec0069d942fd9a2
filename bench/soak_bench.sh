#!/usr/bin/env bash
# Soak: wrk on a mix of signed-in routes, once on its own and once while 5000 idle connections
# and 50 slow readers (each downloading a large file at 1 KiB/s) are held open, in one run.
# Prints the requests per second of each, their ratio (goal >= 0.8), the errors of the loaded
# run (goal 0) and the server's resident memory before and after (goal flat).
#
#   bench/soak_bench.sh [build-dir]   (default: build/ beside this script's parent)
#   DURATION=60s CONNECTIONS=256 THREADS=4 IDLE=5000 SLOW=50 to change the load.
#
# Services as for download_bench.sh. Needs wrk, curl and python3. The idle and slow
# connections come from other loopback addresses (127.0.1.x, 127.0.2.x), as they would from
# other clients, so the cap per address does not refuse them.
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
holder_pid=""

soak_cleanup() {
  if [[ -n "$holder_pid" ]]; then kill "$holder_pid" 2> /dev/null || true; wait "$holder_pid" 2> /dev/null || true; fi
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

# Holds IDLE connections that send nothing (opened again when the server closes them) and SLOW
# downloads that read 1 KiB a second, until killed.
cat > "$work/holder.py" <<'PY'
import selectors, socket, sys, time
port, idle, slow, target, cookie = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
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
print("held", flush=True)
last_read = 0.0
while True:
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
  "$session" > "$work/holder.out" 2> "$work/holder.err" &
holder_pid=$!
for _ in $(seq 1 300); do
  grep -q '^held' "$work/holder.out" 2> /dev/null && break
  if ! kill -0 "$holder_pid" 2> /dev/null; then cat "$work/holder.err" >&2; exit 1; fi
  sleep 0.1
done
sleep 2
read -r load_rps load_errors < <(run_wrk)
open_now="$(ls "/proc/$server_pid/fd" | wc -l)"
kill "$holder_pid" 2> /dev/null || true
wait "$holder_pid" 2> /dev/null || true
holder_pid=""
sleep 2
rss_after="$(rss_mib)"

echo "soak: wrk -t$threads -c$connections -d$duration on 6 signed-in routes, $(nproc) cores"
printf '%-44s %12s req/s  errors %s\n' "alone" "$base_rps" "$base_errors"
printf '%-44s %12s req/s  errors %s  ratio %s\n' "with $idle idle and $slow slow readers" \
  "$load_rps" "$load_errors" "$(ratio "$load_rps" "$base_rps")"
printf '%-44s %12s\n' "server descriptors open under load" "$open_now"
printf '%-44s %12s MiB before, %s MiB after\n' "server resident memory" "$rss_before" "$rss_after"
