#!/usr/bin/env bash
# Downloading one 1 GiB file, signed in, from our server beside nginx serving the very same
# file (hard-linked, so both read the same cached pages), in one run. Prints the throughput of
# each, the ratio to nginx, and the server's peak resident memory while it served.
#
#   bench/download_bench.sh [build-dir]   (default: build/ beside this script's parent)
#   SIZE_MIB=1024 RUNS=3 to change the file size or the number of timed runs (the best counts).
#
# Uses the services named by the OV_TEST_* variables (source the env.sh of scripts/services.sh),
# or starts its own MariaDB and Redis when they are not set. Needs nginx and curl.
# zip_bench.sh sources this file for the functions below.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work=""
server_pid=""
nginx_pid=""
own_services=""

bench_cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [[ -n "$nginx_pid" ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [[ -n "$own_services" ]]; then bash "$bench_here/../scripts/services.sh" stop "$own_services" > /dev/null || true; fi
  if [[ -n "$work" ]]; then rm -rf "$work"; fi
}

# Checks the tools, makes the work directory and makes sure MariaDB and Redis are there.
bench_init() {
  bench_bin="$1/bench/download_bench"
  local tool
  for tool in "$bench_bin" "${NGINX:-/usr/sbin/nginx}" "$(command -v curl || true)"; do
    if [[ -z "$tool" || ! -x "$tool" ]]; then
      echo "missing: ${tool:-curl} (build the project; install nginx-light and curl)" >&2
      exit 1
    fi
  done
  work="$(mktemp -d /tmp/ov-dl-bench-XXXXXX)"
  trap bench_cleanup EXIT
  chmod 755 "$work"  # nginx workers may run as another user
  if [[ -z "${OV_TEST_MYSQL_HOST:-}" || -z "${OV_TEST_REDIS_ADDR:-}" ]]; then
    own_services="$work/svc"
    bash "$bench_here/../scripts/services.sh" start --no-s3 --no-smtp "$own_services" > /dev/null
    # shellcheck disable=SC1091
    source "$own_services/env.sh"
  fi
}

# Starts the server over a file (or -) and a tree (or -); sets server_port, session, file_id,
# folder_id and idle_mib (its resident memory once ready).
start_server() {
  "$bench_bin" "$bench_here/../migrations" "$work/node" "$1" "$2" \
    > "$work/server.out" 2> "$work/server.err" &
  server_pid=$!
  for _ in $(seq 1 600); do
    grep -q '^ready ' "$work/server.out" 2>/dev/null && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      cat "$work/server.err" >&2
      exit 1
    fi
    sleep 0.1
  done
  read -r _ server_port session file_id folder_id < <(grep '^ready ' "$work/server.out")
  idle_mib="$(awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$server_pid/status")"
}

start_nginx() {
  nginx_port="$(free_port)"
  nginx_baseline_conf "$work" nginx "  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $1;
  }" > "$work/nginx.conf"
  "${NGINX:-/usr/sbin/nginx}" -p "$work" -c "$work/nginx.conf" &
  nginx_pid=$!
  wait_for_port "$nginx_port"
}

# The best rate in MiB/s of `runs` GETs of a URL (extra arguments go to curl); every answer
# must be a 200.
best_rate() {
  local runs="$1" url="$2" best=0 out code speed
  shift 2
  for _ in $(seq 1 "$runs"); do
    out="$(curl -s -o /dev/null -w '%{http_code} %{speed_download}' "$@" "$url")"
    read -r code speed <<< "$out"
    if [[ "$code" != 200 ]]; then
      echo "GET $url answered $code" >&2
      exit 1
    fi
    best="$(awk -v a="$best" -v b="$speed" 'BEGIN { print (b > a ? b : a) }')"
  done
  awk -v b="$best" 'BEGIN { printf "%.1f", b / 1048576 }'
}

# Forgets the server's peak resident memory so far; peak_mib then tells the peak since.
reset_peak() { echo 5 > "/proc/$server_pid/clear_refs"; }
peak_mib() { awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$server_pid/status"; }


download_main() {
  bench_init "${1:-$bench_here/../build}"
  local size_mib="${SIZE_MIB:-1024}" runs="${RUNS:-3}"
  mkdir -p "$work/www" "$work/node"
  head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/big.bin"
  chmod 644 "$work/www/big.bin"

  start_server "$work/www/big.bin" -
  start_nginx "$work/www"
  cat "$work/www/big.bin" > /dev/null  # both read from the page cache

  local nginx_best ours_best peak
  nginx_best="$(best_rate "$runs" "http://127.0.0.1:$nginx_port/big.bin")"
  reset_peak
  ours_best="$(best_rate "$runs" "http://127.0.0.1:$server_port/api/files/download/$file_id" \
    -H "Cookie: OVAUTH=$session")"
  peak="$(peak_mib)"

  echo "GET of a ${size_mib} MiB file on loopback, best of $runs, $(nproc) cores"
  printf '%-34s %10s MiB/s\n' "nginx (sendfile)" "$nginx_best"
  printf '%-34s %10s MiB/s  ratio %s\n' "orvalis, signed in" "$ours_best" \
    "$(ratio "$ours_best" "$nginx_best")"
  printf '%-34s %10s MiB  (idle before: %s MiB)\n' "orvalis peak RSS while serving" "$peak" \
    "$idle_mib"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  download_main "$@"
fi
