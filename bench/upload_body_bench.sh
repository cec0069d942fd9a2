#!/usr/bin/env bash
# A 1 GiB multipart upload to our server, whose handler moves the part into place, beside one raw
# curl PUT of the same file to nginx (its WebDAV PUT also spools the body and renames it into
# place). Prints the best time of each, their ratio, our server's peak RSS, and the latency of
# small requests on the same I/O thread while an upload spools, against the same requests idle.
# Needs nginx (with the dav module, as nginx-light has) and curl.
#
#   bench/upload_body_bench.sh [build-dir]   (default: build/ beside this script's parent)
#   SIZE_MB=1024 RUNS=3 to change the file size and the runs per side.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
bench_bin="$build/bench/upload_body_bench"
nginx_bin="${NGINX:-/usr/sbin/nginx}"
size_mb="${SIZE_MB:-1024}"
runs="${RUNS:-3}"

for tool in "$bench_bin" "$nginx_bin" "$(command -v curl || true)"; do
  if [[ -z "$tool" || ! -x "$tool" ]]; then
    echo "missing: ${tool:-curl} (build the project and install nginx-light and curl)" >&2
    exit 1
  fi
done

work="$(mktemp -d /tmp/ov-upload-bench-XXXXXX)"
ours_pid=""
nginx_pid=""
probe_pid=""
stop_ours() {
  if [[ -n "$ours_pid" ]]; then
    kill "$ours_pid" 2>/dev/null || true
    wait "$ours_pid" 2>/dev/null || true
    ours_pid=""
  fi
}
cleanup() {
  [[ -n "$probe_pid" ]] && kill "$probe_pid" 2>/dev/null || true
  stop_ours
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# nginx workers may run as another user: what they write must be writable by all.
chmod 755 "$work"
mkdir -p "$work/www/put" "$work/body" "$work/dest" "$work/spool"
chmod 777 "$work/www/put" "$work/body"
head -c "$((size_mb << 20))" /dev/urandom > "$work/upload.bin"

nginx_port="$(free_port)"
nginx_baseline_conf "$work" nginx "  client_max_body_size 0;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location /put/ { dav_methods PUT; }
  }" > "$work/nginx.conf"
"$nginx_bin" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!

# Starts our server with the given I/O thread count (empty: its own); sets ours_port.
start_ours() {
  : > "$work/ours.out"
  "$bench_bin" serve 127.0.0.1:0 "$work/dest" "$work/spool" ${1:+"$1"} > "$work/ours.out" &
  ours_pid=$!
  for _ in $(seq 1 100); do
    [[ -s "$work/ours.out" ]] && break
    sleep 0.05
  done
  ours_port="$(awk '/listening on/ {print $3}' "$work/ours.out")"
  wait_for_port "$ours_port"
}

# Seconds of one curl transfer; fails unless the server answered 2xx.
timed() {
  local out
  out="$(curl -sS -o /dev/null -w '%{http_code} %{time_total}' "$@")"
  [[ ${out%% *} == 2* ]] || { echo "upload failed: $out" >&2; exit 1; }
  echo "${out#* }"
}
put_nginx() {
  rm -f "$work/www/put/upload.bin"
  timed -T "$work/upload.bin" "http://127.0.0.1:$nginx_port/put/upload.bin"
}
post_ours() {
  rm -f "$work/dest/upload.bin"
  timed -F "file=@$work/upload.bin;type=application/octet-stream" \
    "http://127.0.0.1:$ours_port/upload"
}
best() { tr ' ' '\n' | grep . | sort -g | head -1; }

wait_for_port "$nginx_port"
start_ours ""

nginx_times=""
ours_times=""
for _ in $(seq 1 "$runs"); do
  nginx_times+="$(put_nginx) "
  ours_times+="$(post_ours) "
done
cmp -s "$work/upload.bin" "$work/dest/upload.bin" || { echo "uploaded file differs" >&2; exit 1; }
peak_kb="$(awk '/VmHWM/ {print $2}' "/proc/$ours_pid/status")"
stop_ours

nginx_best="$(echo "$nginx_times" | best)"
ours_best="$(echo "$ours_times" | best)"
echo "${size_mb} MiB over loopback, best of $runs, $(nproc) cores"
printf '%-40s %8.3f s\n' "nginx, raw PUT" "$nginx_best"
printf '%-40s %8.3f s  ratio %s\n' "orvalis, multipart POST, part moved" "$ours_best" \
  "$(ratio "$ours_best" "$nginx_best")"
printf '%-40s %8d KiB\n' "orvalis peak RSS (VmHWM)" "$peak_kb"

# Small requests on the upload's I/O thread (one I/O thread), idle and while an upload spools.
start_ours 1
probe_secs="$(awk -v t="$ours_best" 'BEGIN { printf "%.1f", (t > 1 ? t : 1) }')"
idle="$("$bench_bin" probe "$ours_port" "$probe_secs")"
"$bench_bin" probe "$ours_port" "$probe_secs" > "$work/probe.out" &
probe_pid=$!
post_ours > /dev/null
wait "$probe_pid"
probe_pid=""
busy="$(cat "$work/probe.out")"
stop_ours
read -r idle_n idle_med idle_p99 idle_max <<< "$idle"
read -r busy_n busy_med busy_p99 busy_max <<< "$busy"
echo "GET /ping on the same I/O thread (ms): median p99 max"
printf '%-40s %8s %8s %8s  (%s requests)\n' "idle" "$idle_med" "$idle_p99" "$idle_max" "$idle_n"
printf '%-40s %8s %8s %8s  (%s requests)  p99 ratio %s\n' "during an upload" "$busy_med" \
  "$busy_p99" "$busy_max" "$busy_n" "$(ratio "$busy_p99" "$idle_p99")"
