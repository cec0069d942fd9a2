#!/usr/bin/env bash
# The server under load while its stores fail: a throwaway MariaDB and Redis of this script's own
# (never the test services) are frozen with SIGSTOP, killed and restarted while wrk sends
# session-checked GETs, and a probe fetches a 100-byte static file and the session answer every
# 0.1 s. Per phase it prints the error count (wrk's non-2xx answers and socket errors, time-outs
# included), the longest answer time of the static file, the cookie-deleting answers seen by the
# probe, and whether the session was still good once the fault was over.
#
#   bench/fault_bench.sh [build-dir]   (default: build/ beside this script's parent)
#   PHASE=12 (seconds of load per phase) FAULT=6 (seconds a store stays frozen or down)
#   THREADS=2 CONNECTIONS=32 to change the load.
#
# Needs wrk, curl and redis-cli.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=download_bench.sh
source "$here/download_bench.sh"

for tool in wrk curl redis-cli; do
  if ! command -v "$tool" > /dev/null; then
    echo "missing: $tool" >&2
    exit 1
  fi
done
build="${1:-$here/../build}"
phase_s="${PHASE:-12}"
fault_s="${FAULT:-6}"
threads="${THREADS:-2}"
connections="${CONNECTIONS:-32}"

# Always a service set of our own: the faults below must never reach anyone else's stores.
unset OV_TEST_MYSQL_HOST OV_TEST_REDIS_ADDR
bench_init "$build"
svc="$own_services"
frozen=""
fault_cleanup() {
  if [[ -n "$frozen" ]]; then kill -CONT "$frozen" 2> /dev/null || true; fi
  bench_cleanup
}
trap fault_cleanup EXIT

mkdir -p "$work/node" "$work/bench-dist"
head -c 100 /dev/zero | tr '\0' 'x' > "$work/bench-dist/small.txt"
start_server - -

ours="http://127.0.0.1:$server_port"
cookie="Cookie: OVAUTH=$session"
redis_port="${OV_TEST_REDIS_ADDR##*:}"

# The live pid of a service (from its pid file) and the command line to start it again.
redis_pid() { cat "$svc/redis/redis.pid"; }
mysql_pid() { cat "$svc/mysql/launch.pid"; }
command_of() { tr '\0' '\n' < "/proc/$1/cmdline"; }

# Kills a service hard and, once `fault_s` is over, starts it again with the command line that
# follows the pid file and the log; the new pid goes to the pid file, so that the service script
# still stops it.
kill_and_restart() {
  local pidfile="$1" log="$2" pid
  shift 2
  local argv=("$@")
  pid="$(cat "$pidfile")"
  kill -KILL "$pid"
  while kill -0 "$pid" 2> /dev/null; do sleep 0.05; done
  sleep "$fault_s"
  "${argv[@]}" < /dev/null >> "$log" 2>&1 &
  echo $! > "$pidfile"
}

freeze() {
  frozen="$1"
  kill -STOP "$frozen"
  sleep "$fault_s"
  kill -CONT "$frozen"
  frozen=""
}

# Every 0.1 s: the static file's answer time, and whether the session answer dropped cookies.
probe() {
  local out="$1" until=$((SECONDS + phase_s)) t
  : > "$out"
  while ((SECONDS < until)); do
    t="$(curl -s -o /dev/null -m 30 -w '%{time_total}' "$ours/static/small.txt" || echo 30)"
    echo "static $t" >> "$out"
    if curl -s -o /dev/null -D - -m 30 -H "$cookie" "$ours/api/auth/session" |
      grep -qiE '^set-cookie: (OVAUTH|OVCSRF)=;'; then
      echo "dropped" >> "$out"
    fi
    sleep 0.1
  done
}

# Waits (at most 30 s) for the session answer to come back, then tells whether it is a 200.
session_survived() {
  local code
  for _ in $(seq 1 300); do
    code="$(curl -s -o /dev/null -m 5 -w '%{http_code}' -H "$cookie" "$ours/api/auth/session" ||
      true)"
    if [[ "$code" == 200 ]]; then echo yes; return; fi
    sleep 0.1
  done
  echo "no ($code)"
}

# One phase: load and probe for `phase_s` seconds, the fault (a command) starting after one.
run_phase() {
  local name="$1" fault="$2" wrk_out="$work/wrk-$1.txt" probe_out="$work/probe-$1.txt"
  wrk -t"$threads" -c"$connections" -d"${phase_s}s" --timeout 30s -H "$cookie" \
    "$ours/api/auth/session" > "$wrk_out" &
  local wrk_pid=$!
  probe "$probe_out" &
  local probe_pid=$!
  sleep 1
  if [[ "$fault" != - ]]; then $fault; fi
  wait "$wrk_pid" "$probe_pid"
  # The redis and mysql clients may still be reconnecting: wait for the session to be answered.
  local survived
  survived="$(session_survived)"
  local non2xx sockerr errors longest dropped
  non2xx="$(awk '/Non-2xx/ {print $NF}' "$wrk_out")"
  sockerr="$(awk '/Socket errors/ { gsub(",", ""); print $4 + $6 + $8 + $10 }' "$wrk_out")"
  errors=$(( ${non2xx:-0} + ${sockerr:-0} ))
  longest="$(awk '$1 == "static" && $2 > m { m = $2 } END { printf "%.3f", m }' "$probe_out")"
  dropped="$(grep -c '^dropped' "$probe_out" || true)"
  printf '%-16s %10s %8s %12s %14s %10s\n' "$name" \
    "$(awk '/^Requests\/sec/ {printf "%.0f", $2}' "$wrk_out")" "$errors" "$longest" "$dropped" \
    "$survived"
}

expect() {
  local got
  got="$(curl -s -o /dev/null -w '%{http_code}' "$@")"
  [[ "$got" == 200 ]] || { echo "${0##*/}: $* answered $got" >&2; exit 1; }
}
expect "$ours/static/small.txt"
expect -H "$cookie" "$ours/api/auth/session"

echo "wrk -t$threads -c$connections, ${phase_s}s a phase, faults of ${fault_s}s, $(nproc) cores"
printf '%-16s %10s %8s %12s %14s %10s\n' phase req/s errors "static max s" "cookies dropped" \
  "session ok"
run_phase baseline -
run_phase redis-frozen "freeze $(redis_pid)"
redis_restart() {
  redis-cli -p "$redis_port" SAVE > /dev/null  # a restart that keeps its data
  # As scripts/services.sh starts it (Redis rewrites its own command line, so it is not read back).
  kill_and_restart "$svc/redis/redis.pid" "$svc/redis/redis.log" redis-server --bind 127.0.0.1 \
    --port "$redis_port" --save '' --appendonly no --daemonize no --dir "$svc/redis" --logfile ""
}
run_phase redis-restart redis_restart
run_phase mariadb-frozen "freeze $(mysql_pid)"
mysql_restart() {
  local argv
  mapfile -t argv < <(command_of "$(mysql_pid)")
  kill_and_restart "$svc/mysql/launch.pid" "$svc/mysql/stdout.log" "${argv[@]}"
}
run_phase mariadb-restart mysql_restart
run_phase after -
