#!/usr/bin/env bash
# What a real `orvalis start` holds while idle: its resident memory and its threads, SETTLE
# seconds after it started and one account signed in, nothing else asked of it. With BASELINE
# set to another build's executable, the rounds interleave the two (each round starts each
# server anew) and it prints min/median/max of both and the ratios ours / baseline.
#
#   bench/idle_bench.sh [BUILD_DIR]   ROUNDS=3 SETTLE=3 BASELINE=/path/to/other/orvalis
#
# Uses the MariaDB and Redis named by OV_TEST_MYSQL_* and OV_TEST_REDIS_ADDR when set (databases
# of its own, dropped at the end); otherwise starts the throwaway services and stops them
# afterwards. Needs curl, jq and the mariadb client.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
ROUNDS="${ROUNDS:-3}"
SETTLE="${SETTLE:-3}"
BIN="$BUILD/orvalis"
BASELINE="${BASELINE:-}"

require_tools idle_bench "$BIN" ${BASELINE:+"$BASELINE"} curl jq mariadb

WORK="$(mktemp -d /tmp/ov-idle-bench.XXXXXX)"
SVC=""
DB="ov_idle_bench_$$"
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  if [[ -n ${OV_TEST_MYSQL_HOST:-} ]]; then
    mariadb_client -e "DROP DATABASE IF EXISTS ${DB}_ours; DROP DATABASE IF EXISTS ${DB}_base" \
      2>/dev/null || true
  fi
  if [[ -n $SVC ]]; then
    bash "$ROOT/scripts/services.sh" stop "$SVC" >/dev/null 2>&1 || true
    rm -rf "$SVC"
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

if [[ -z ${OV_TEST_MYSQL_HOST:-} || -z ${OV_TEST_REDIS_ADDR:-} ]]; then
  SVC="$(mktemp -d /tmp/ov-bench-svc.XXXXXX)"
  bash "$ROOT/scripts/services.sh" start --no-s3 --no-smtp "$SVC" >/dev/null
  # shellcheck disable=SC1091
  source "$SVC/env.sh"
fi

# One working directory and database per executable, each migrated by its own.
mkdir -p "$WORK/ours" "$WORK/base"
bench_server_dir "$WORK/ours" "$ROOT" "$BIN" "${DB}_ours"
ours_password="$PASSWORD"
if [[ -n $BASELINE ]]; then
  bench_server_dir "$WORK/base" "$ROOT" "$BASELINE" "${DB}_base"
  base_password="$PASSWORD"
fi

# A port another process took between free_port and the server's bind makes it exit at once:
# such a start is tried again on another port.
start_idle_server() {  # WORK BIN
  local tries
  for tries in 1 2 3 4 5; do
    PORT="$(free_port)"
    (cd "$1/srv" && exec "$2" start --port "$PORT" > "$1/server.log" 2>&1) &
    server_pid=$!
    for _ in $(seq 1 200); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then break; fi
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.05
    done
    if kill -0 "$server_pid" 2>/dev/null; then break; fi
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
    [[ $tries == 5 ]] && { cat "$1/server.log" >&2; exit 1; }
  done
  curl -sf -o /dev/null -H 'Content-Type: application/json' \
    -d "$(jq -n --arg p "$PASSWORD" '{Email: "bench@example.org", Password: $p}')" \
    "http://127.0.0.1:$PORT/api/auth/login"
}

# Prints "RSS-MiB THREADS" of the idle server, then stops it.
idle_round() {  # WORK BIN
  start_idle_server "$1" "$2"
  sleep "$SETTLE"
  awk '/^VmRSS/ { rss = $2 } /^Threads/ { t = $2 } END { printf "%.1f %d\n", rss / 1024, t }' \
    "/proc/$server_pid/status"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# min/median/max of the numbers on standard input.
spread() { sort -g | awk '{ v[NR] = $1 } END { printf "min %s  median %s  max %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

: > "$WORK/ours.txt"
: > "$WORK/base.txt"
for r in $(seq 1 "$ROUNDS"); do
  if [[ -n $BASELINE ]]; then
    PASSWORD="$base_password"
    read -r b_rss b_threads < <(idle_round "$WORK/base" "$BASELINE")
    echo "$b_rss $b_threads" >> "$WORK/base.txt"
  fi
  PASSWORD="$ours_password"
  read -r o_rss o_threads < <(idle_round "$WORK/ours" "$BIN")
  echo "$o_rss $o_threads" >> "$WORK/ours.txt"
  if [[ -n $BASELINE ]]; then
    printf 'round %s: orvalis %6s MiB %4s threads   baseline %6s MiB %4s threads\n' \
      "$r" "$o_rss" "$o_threads" "$b_rss" "$b_threads"
  else
    printf 'round %s: orvalis %6s MiB %4s threads\n' "$r" "$o_rss" "$o_threads"
  fi
done

echo "idle ${SETTLE} s after start and one sign-in, $ROUNDS rounds, $(nproc) cores"
echo "resident memory: $(awk '{ print $1 }' "$WORK/ours.txt" | spread) MiB  (goal <= 20)"
echo "threads:         $(awk '{ print $2 }' "$WORK/ours.txt" | spread)  (goal <= 40)"
if [[ -n $BASELINE ]]; then
  echo "baseline memory:  $(awk '{ print $1 }' "$WORK/base.txt" | spread) MiB"
  echo "baseline threads: $(awk '{ print $2 }' "$WORK/base.txt" | spread)"
  paste "$WORK/ours.txt" "$WORK/base.txt" | awk '{ printf "%.2f\n", $1 / $3 }' > "$WORK/rss.ratio"
  paste "$WORK/ours.txt" "$WORK/base.txt" | awk '{ printf "%.2f\n", $2 / $4 }' > "$WORK/threads.ratio"
  echo "ratio ours / baseline, memory:  $(spread < "$WORK/rss.ratio")"
  echo "ratio ours / baseline, threads: $(spread < "$WORK/threads.ratio")"
fi
