#!/usr/bin/env bash
# Requests per second of the HTTP server against nginx on loopback, in one run: nginx serving a
# small static file, our static-file service serving the same file, and a trivial route.
# Prints each figure and the ratio to nginx. Needs wrk and nginx.
#
#   bench/http_bench.sh [build-dir]     (default: build/ beside this script's parent)
#   DURATION=10s CONNECTIONS=64 THREADS=2 to change the wrk load.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
bench_bin="$build/bench/http_bench"
nginx_bin="${NGINX:-/usr/sbin/nginx}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-2}"

for tool in "$bench_bin" "$nginx_bin" "$(command -v wrk || true)"; do
  if [[ -z "$tool" || ! -x "$tool" ]]; then
    echo "missing: ${tool:-wrk} (build the project and install nginx-light and wrk)" >&2
    exit 1
  fi
done

work="$(mktemp -d /tmp/ov-http-bench-XXXXXX)"
ours_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$ours_pid" ]] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The nginx workers may run as another user: the tree must be readable by all.
chmod 755 "$work"
mkdir -p "$work/www"
printf 'hello, bench\n' > "$work/www/small.txt"
chmod 644 "$work/www/small.txt"

nginx_port="$(free_port)"
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  keepalive_requests 1000000;
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
"$nginx_bin" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!

"$bench_bin" 127.0.0.1:0 "$work/www" > "$work/ours.out" &
ours_pid=$!

for _ in $(seq 1 100); do
  [[ -s "$work/ours.out" ]] && break
  sleep 0.05
done
ours_port="$(awk '/listening on/ {print $3}' "$work/ours.out")"
wait_for_port "$nginx_port"
wait_for_port "$ours_port"

# Requests/sec of one wrk run against a URL, after a short warm-up.
rps() {
  wrk -t"$threads" -c"$connections" -d2s "$1" > /dev/null
  wrk -t"$threads" -c"$connections" -d"$duration" "$1" | awk '/Requests\/sec/ {print $2}'
}

nginx_rps="$(rps "http://127.0.0.1:$nginx_port/small.txt")"
file_rps="$(rps "http://127.0.0.1:$ours_port/file/small.txt")"
route_rps="$(rps "http://127.0.0.1:$ours_port/bench")"

echo "wrk -t$threads -c$connections -d$duration, keep-alive, $(nproc) cores"
printf '%-32s %12s req/s\n' "nginx, static file" "$nginx_rps"
printf '%-32s %12s req/s  ratio %s\n' "orvalis, static file" "$file_rps" \
  "$(ratio "$file_rps" "$nginx_rps")"
printf '%-32s %12s req/s  ratio %s\n' "orvalis, trivial route" "$route_rps" \
  "$(ratio "$route_rps" "$nginx_rps")"
