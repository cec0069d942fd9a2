#!/usr/bin/env bash
# Requests per second of the whole server against its baselines, with the same wrk load on every
# side (wrk -t4 -c64, keep-alive), in interleaved rounds of one run:
#   - a 100-byte static file of the front-end against nginx serving the same file (goal >= 1.1);
#   - the 401 of a protected route without a session against nginx answering `return 200`
#     (goal >= 1.0);
#   - a session-checked GET (GET /api/auth/session with a live session) against a loop doing one
#     Redis GET and one MariaDB primary-key select per turn on as many threads as wrk holds
#     connections (goal >= 1.2).
# Prints every round (with the share of the machine's CPU the hypervisor took from it meanwhile),
# min/median/max of each ratio, the CPU time each server spent per request
# (which a loaded machine disturbs less than the rates), and the server's peak resident memory.
#
#   bench/http_bench.sh [build-dir]   (default: build/ beside this script's parent)
#   DURATION=5 (seconds per run) ROUNDS=5 THREADS=4 CONNECTIONS=64 to change the load.
#
# Services as for download_bench.sh. Needs wrk, nginx and curl.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=download_bench.sh
source "$here/download_bench.sh"

if ! command -v wrk > /dev/null; then
  echo "missing: wrk" >&2
  exit 1
fi
build="${1:-$here/../build}"
loop_bin="$build/bench/store_loop_bench"
if [[ ! -x "$loop_bin" ]]; then
  echo "missing: $loop_bin (build the project)" >&2
  exit 1
fi
duration="${DURATION:-5}"
rounds="${ROUNDS:-5}"
threads="${THREADS:-4}"
connections="${CONNECTIONS:-64}"

bench_init "$build"
nginx_ok_pid=""
http_cleanup() {
  stop_pids "$nginx_ok_pid"
  bench_cleanup
}
trap http_cleanup EXIT

# The server serves the front-end from bench-dist beside its node directory.
mkdir -p "$work/node" "$work/bench-dist"
head -c 100 /dev/zero | tr '\0' 'x' > "$work/bench-dist/small.txt"
start_server - -

nginx_port="$(free_port)"
NGINX_WORKERS=auto NGINX_CONNECTIONS=4096 nginx_baseline_conf "$work" nginx-ok "  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200; }
    location = /small.txt { root $work/bench-dist; }
  }" > "$work/nginx-ok.conf"
"${NGINX:-/usr/sbin/nginx}" -p "$work" -c "$work/nginx-ok.conf" &
nginx_ok_pid=$!
wait_for_port "$nginx_port"

ours="http://127.0.0.1:$server_port"
cookie="Cookie: OVAUTH=$session"
# Each target answers what it is meant to before it is measured.
expect_status() {
  local want="$1" got
  shift
  got="$(curl -s -o /dev/null -w '%{http_code}' "$@")"
  if [[ "$got" != "$want" ]]; then
    echo "${0##*/}: $* answered $got, not $want" >&2
    exit 1
  fi
}
expect_status 200 "http://127.0.0.1:$nginx_port/"
expect_status 200 "http://127.0.0.1:$nginx_port/small.txt"
expect_status 401 "$ours/api/files/get-drive"
expect_status 200 "$ours/static/small.txt"
expect_status 200 -H "$cookie" "$ours/api/auth/session"

# CPU time in clock ticks (user and system, every thread) of the processes given.
cpu_ticks() {
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}
# Requests/sec of one wrk run, and the microseconds of CPU that the server (the processes in $1)
# spent per request: on a loaded machine the second tells more than the first. Further
# arguments go to wrk before the URL.
rps() {
  local pids="$1" before out n r
  shift
  # shellcheck disable=SC2086
  before="$(cpu_ticks $pids)"
  out="$(wrk -t"$threads" -c"$connections" -d"${duration}s" "$@" |
    awk '/requests in/ {n = $1} /Requests\/sec/ {r = $2} END {print n, r}')"
  read -r n r <<< "$out"
  # shellcheck disable=SC2086
  awk -v n="$n" -v r="$r" -v t="$(($(cpu_ticks $pids) - before))" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%s %.1f\n", r, (n > 0 ? t * 1e6 / hz / n : 0) }'
}
# The cpu line of /proc/stat: what every CPU of the machine spent, and the part of it that the
# hypervisor gave to other guests (steal), in clock ticks.
machine_ticks() { awk '/^cpu / { t = 0; for (i = 2; i <= NF; i++) t += $i; print t, $9; exit }' /proc/stat; }
# The share of the machine's CPU stolen since the ticks given: a round with much of it stolen
# measured the neighbours more than the servers.
stolen_since() {
  local t0="$1" s0="$2" t1 s1
  read -r t1 s1 < <(machine_ticks)
  awk -v t="$((t1 - t0))" -v s="$((s1 - s0))" 'BEGIN { printf "%.0f%%", (t > 0 ? 100 * s / t : 0) }'
}
loops() { "$loop_bin" "$here/../migrations" "$connections" "$duration" | awk '/^loops/ {print $2}'; }

# A short warm-up of each, then the memory peak counts from here.
for url in "http://127.0.0.1:$nginx_port/" "http://127.0.0.1:$nginx_port/small.txt" \
  "$ours/api/files/get-drive" "$ours/static/small.txt"; do
  wrk -t"$threads" -c"$connections" -d1s "$url" > /dev/null
done
wrk -t"$threads" -c"$connections" -d1s -H "$cookie" "$ours/api/auth/session" > /dev/null
reset_peak

nginx_pids="$nginx_ok_pid $(pgrep -P "$nginx_ok_pid" | tr '\n' ' ')"
declare -a r401 rstatic rsession c401 cstatic csession
echo "wrk -t$threads -c$connections -d${duration}s, keep-alive, $(nproc) cores, $rounds rounds"
echo "requests/sec, then the server's CPU microseconds per request"
printf '%-6s %10s %10s %10s %10s %10s %10s | %6s %6s %6s | %6s\n' round "ng 200" "ng file" 401 \
  static loop session 401/ng file/ng sess/loop stolen
for round in $(seq 1 "$rounds"); do
  read -r round_ticks round_stolen < <(machine_ticks)
  read -r nginx_rps nginx_us < <(rps "$nginx_pids" "http://127.0.0.1:$nginx_port/")
  read -r unauth_rps unauth_us < <(rps "$server_pid" "$ours/api/files/get-drive")
  read -r nginx_file_rps nginx_file_us < <(rps "$nginx_pids" "http://127.0.0.1:$nginx_port/small.txt")
  read -r static_rps static_us < <(rps "$server_pid" "$ours/static/small.txt")
  loop_rps="$(loops)"
  read -r session_rps session_us < <(rps "$server_pid" -H "$cookie" "$ours/api/auth/session")
  r401+=("$(ratio "$unauth_rps" "$nginx_rps")")
  rstatic+=("$(ratio "$static_rps" "$nginx_file_rps")")
  rsession+=("$(ratio "$session_rps" "$loop_rps")")
  c401+=("$(ratio "$nginx_us" "$unauth_us")")
  cstatic+=("$(ratio "$nginx_file_us" "$static_us")")
  csession+=("$session_us")
  printf '%-6s %10s %10s %10s %10s %10s %10s | %6s %6s %6s | %6s\n' "$round" "$nginx_rps" \
    "$nginx_file_rps" "$unauth_rps" "$static_rps" "$loop_rps" "$session_rps" "${r401[-1]}" \
    "${rstatic[-1]}" "${rsession[-1]}" "$(stolen_since "$round_ticks" "$round_stolen")"
  printf '%-6s %10s %10s %10s %10s %10s %10s\n' "  cpu" "$nginx_us" "$nginx_file_us" \
    "$unauth_us" "$static_us" - "$session_us"
done

# min / median / max of the arguments.
spread() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f / %.2f / %.2f", v[1], m, v[NR] }'
}
echo
printf '%-46s %s\n' "ratio (min / median / max)" ""
printf '%-46s %s  (goal >= 1.10)\n' "100-byte static file vs nginx, same file" "$(spread "${rstatic[@]}")"
printf '%-46s %s  (goal >= 1.00)\n' "401 of a protected route vs nginx return 200" "$(spread "${r401[@]}")"
printf '%-46s %s  (goal >= 1.20)\n' "session-checked GET vs Redis GET + PK select" "$(spread "${rsession[@]}")"
echo
printf '%-46s %s\n' "CPU per request, nginx / ours (above 1: cheaper)" ""
printf '%-46s %s\n' "100-byte static file vs nginx, same file" "$(spread "${cstatic[@]}")"
printf '%-46s %s\n' "401 vs nginx return 200" "$(spread "${c401[@]}")"
printf '%-46s %s us\n' "session-checked GET, ours alone" "$(spread "${csession[@]}")"
printf '%-46s %s MiB  (idle before: %s MiB)\n' "orvalis peak RSS under load" "$(peak_mib)" "$idle_mib"
