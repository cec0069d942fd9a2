#!/usr/bin/env bash
# How the session-checked GET (GET /api/auth/session with a live session) grows with cores: a
# real `orvalis start` pinned with taskset to N cores and sized for them (--io-threads N,
# --workers 8N, --deflate-threads N) against nginx answering `return 200` with N workers on the
# same cores, for N = 1, 2, 4, 8 (as many as the machine leaves room for beside wrk), wrk -t4
# -c64 on cores of its own, rounds interleaved. Prints per N the medians of req/s and of the CPU
# microseconds per request of ours, of nginx and of the stores (MariaDB and Redis together),
# then the ratios the goals name: CPU per request at 8 (or the most) cores against 1 core
# (goal <= 1.3), throughput at 8 against 4 cores (goal >= 1.6), the stores' CPU per request at
# 8 against 1 core (goal <= 1.3).
#
#   bench/cores_bench.sh [build-dir]   (default: build-release/, else build/, beside this script)
#   DURATION=5 (seconds per run) ROUNDS=4 CORES="1 2 4 8" to change the load.
#
# Uses the services named by the OV_TEST_* variables (source the env.sh of scripts/services.sh),
# or starts its own MariaDB and Redis. Needs wrk, nginx, curl, jq and taskset.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

build="${1:-}"
if [[ -z "$build" ]]; then
  build="$here/../build-release"
  [[ -x "$build/orvalis" ]] || build="$here/../build"
fi
bin="$(cd "$build" && pwd)/orvalis"
require_tools "${0##*/}" "$bin" wrk curl jq taskset "${NGINX:-/usr/sbin/nginx}" mariadb
duration="${DURATION:-5}"
rounds="${ROUNDS:-4}"
wrk_threads=4
machine_cores="$(nproc)"
cores=()
for n in ${CORES:-1 2 4 8}; do
  ((n + wrk_threads <= machine_cores)) && cores+=("$n")
done
if ((${#cores[@]} == 0)); then
  echo "${0##*/}: $machine_cores cores leave no room beside wrk's $wrk_threads" >&2
  exit 1
fi

work="$(mktemp -d /tmp/ov-cores-bench-XXXXXX)"
server_pid=""
nginx_pid=""
own_services=""
cleanup() {
  stop_pids "$server_pid" "$nginx_pid"
  if [[ -n "$own_services" ]]; then bash "$here/../scripts/services.sh" stop "$own_services" > /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
if [[ -z "${OV_TEST_MYSQL_HOST:-}" || -z "${OV_TEST_REDIS_ADDR:-}" ]]; then
  own_services="$work/svc"
  bash "$here/../scripts/services.sh" start --no-s3 --no-smtp "$own_services" > /dev/null
  # shellcheck disable=SC1091
  source "$own_services/env.sh"
fi
store_pids="$(pgrep -f -- "--port=$OV_TEST_MYSQL_PORT" | tr '\n' ' ') $(pgrep -f "redis-server.*:${OV_TEST_REDIS_ADDR##*:}" | tr '\n' ' ')"
if [[ -z "${store_pids// /}" ]]; then
  echo "${0##*/}: cannot find the MariaDB and Redis processes" >&2
  exit 1
fi

bench_server_dir "$work" "$(cd "$here/.." && pwd)" "$bin" "ov_cores_$$"
cpus_of() { echo "0-$(($1 - 1))"; }
wrk_cpus="$((machine_cores - wrk_threads))-$((machine_cores - 1))"

sized_by_flags=0
if "$bin" start --help 2> /dev/null | grep -q -- --io-threads; then sized_by_flags=1; fi
# Starts the server pinned to N cores and sized for them; signs in once (the session stays in
# Redis from one start to the next).
PORT="$(free_port)"
start_ours() {
  local n="$1"
  local sizing=(--workers "$((8 * n))" --password-threads "$n")
  # A build from before these flags sizes its loops and deflate threads from the machine.
  if ((sized_by_flags)); then sizing+=(--io-threads "$n" --deflate-threads "$n"); fi
  (cd "$work/srv" && exec taskset -c "$(cpus_of "$n")" "$bin" start --port "$PORT" \
    "${sizing[@]}" > "$work/server.log" 2>&1) &
  server_pid=$!
  wait_for_port "$PORT"
  if [[ -z "${COOKIE:-}" ]]; then
    local jar="$work/cookies"
    curl -sf -c "$jar" -H 'Content-Type: application/json' \
      -d "$(jq -n --arg p "$PASSWORD" '{Email: "bench@example.org", Password: $p}')" \
      "http://127.0.0.1:$PORT/api/auth/login" > /dev/null
    COOKIE="OVAUTH=$(awk '$6 == "OVAUTH" {print $7}' "$jar")"
  fi
}
stop_pid() { kill "$1" 2> /dev/null || true; wait "$1" 2> /dev/null || true; }
nginx_port="$(free_port)"
start_nginx() {
  local n="$1"
  NGINX_WORKERS="$n" NGINX_CONNECTIONS=4096 nginx_baseline_conf "$work" "nginx-$n" "  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200; }
  }" > "$work/nginx.conf"
  taskset -c "$(cpus_of "$n")" "${NGINX:-/usr/sbin/nginx}" -p "$work" -c "$work/nginx.conf" &
  nginx_pid=$!
  wait_for_port "$nginx_port"
}

cpu_ticks() {
  local t=0 p
  for p in "$@"; do
    [[ -r "/proc/$p/stat" ]] && t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$t"
}
# One wrk run on wrk's cores: req/s, the CPU microseconds per request of the processes in $1,
# and those of the stores. Further arguments go to wrk before the URL.
measure() {
  local pids="$1" before stores out n r hz
  shift
  hz="$(getconf CLK_TCK)"
  # shellcheck disable=SC2086
  before="$(cpu_ticks $pids)"
  # shellcheck disable=SC2086
  stores="$(cpu_ticks $store_pids)"
  out="$(taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c64 -d"${duration}s" "$@" |
    awk '/requests in/ {n = $1} /Requests\/sec/ {r = $2} END {print n, r}')"
  read -r n r <<< "$out"
  # shellcheck disable=SC2086
  awk -v n="$n" -v r="$r" -v t="$(($(cpu_ticks $pids) - before))" \
    -v s="$(($(cpu_ticks $store_pids) - stores))" -v hz="$hz" \
    'BEGIN { printf "%s %.1f %.1f\n", r, (n > 0 ? t * 1e6 / hz / n : 0), (n > 0 ? s * 1e6 / hz / n : 0) }'
}

declare -A ours_rps ours_us nginx_rps nginx_us stores_us
echo "wrk -t$wrk_threads -c64 -d${duration}s on cores $wrk_cpus, $machine_cores cores, $rounds rounds"
((sized_by_flags)) || echo "(this build has no --io-threads: its loops and deflate threads follow the machine)"
printf '%-6s %5s %10s %8s %10s %8s %10s\n' round cores "ours r/s" "ours us" "nginx r/s" "ngx us" "stores us"
for round in $(seq 1 "$rounds"); do
  for n in "${cores[@]}"; do
    start_ours "$n"
    url="http://127.0.0.1:$PORT/api/auth/session"
    if [[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $COOKIE" "$url")" != 200 ]]; then
      echo "${0##*/}: the session check did not answer 200" >&2
      cat "$work/server.log" >&2
      exit 1
    fi
    taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c64 -d1s -H "Cookie: $COOKIE" "$url" > /dev/null
    read -r o_rps o_us s_us < <(measure "$server_pid" -H "Cookie: $COOKIE" "$url")
    stop_pid "$server_pid"
    server_pid=""
    start_nginx "$n"
    nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
    taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c64 -d1s "http://127.0.0.1:$nginx_port/" > /dev/null
    read -r g_rps g_us _ < <(measure "$nginx_pids" "http://127.0.0.1:$nginx_port/")
    stop_pid "$nginx_pid"
    nginx_pid=""
    ours_rps[$n]+="$o_rps "
    ours_us[$n]+="$o_us "
    nginx_rps[$n]+="$g_rps "
    nginx_us[$n]+="$g_us "
    stores_us[$n]+="$s_us "
    printf '%-6s %5s %10s %8s %10s %8s %10s\n' "$round" "$n" "$o_rps" "$o_us" "$g_rps" "$g_us" "$s_us"
  done
done

median() {
  # shellcheck disable=SC2086
  printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END {
    printf "%.1f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo
echo "medians"
printf '%5s %10s %8s %10s %8s %10s\n' cores "ours r/s" "ours us" "nginx r/s" "ngx us" "stores us"
for n in "${cores[@]}"; do
  printf '%5s %10s %8s %10s %8s %10s\n' "$n" "$(median "${ours_rps[$n]}")" \
    "$(median "${ours_us[$n]}")" "$(median "${nginx_rps[$n]}")" "$(median "${nginx_us[$n]}")" \
    "$(median "${stores_us[$n]}")"
done
first="${cores[0]}"
last="${cores[-1]}"
echo
printf '%-52s %s  (goal <= 1.30)\n' "our CPU per request, $last cores / $first core" \
  "$(ratio "$(median "${ours_us[$last]}")" "$(median "${ours_us[$first]}")")"
printf '%-52s %s\n' "nginx CPU per request, $last cores / $first core" \
  "$(ratio "$(median "${nginx_us[$last]}")" "$(median "${nginx_us[$first]}")")"
printf '%-52s %s  (goal <= 1.30)\n' "stores' CPU per request, $last cores / $first core" \
  "$(ratio "$(median "${stores_us[$last]}")" "$(median "${stores_us[$first]}")")"
if [[ -n "${ours_rps[4]:-}" && -n "${ours_rps[8]:-}" ]]; then
  printf '%-52s %s  (goal >= 1.60)\n' "our throughput, 8 cores / 4 cores" \
    "$(ratio "$(median "${ours_rps[8]}")" "$(median "${ours_rps[4]}")")"
fi
