#!/usr/bin/env bash
# One user's notifications fanned out to many notification sockets held by two `orvalis start`
# processes on one Redis, against the same sockets all held by one; prints the time of a push
# to every socket for each (least, median and greatest over interleaved rounds), the ratio and
# what the hop through Redis adds. Servers and clients run on this machine (loopback only).
#
#   bench/peers_bench.sh [build-dir] [sockets] [rounds] [pushes]   (default build/, 10000, 5, 10)
#
# Each push is a rename, by a second user, of a folder shared with the sockets' user: the rename
# notification goes to every one of that user's sockets. Descriptors: every process
# (each server, the clients) needs sockets + about 300; the script raises the soft limit to the
# hard one and stops when that is too low. The servers run with --max-connections,
# --max-connections-per-address and --websockets-per-user raised for the run (every socket is
# one user's, from 127.0.0.1).
#
# Uses the services named by the OV_TEST_* variables (source the env.sh of scripts/services.sh),
# or starts its own MariaDB and Redis when they are not set. Needs curl, jq and the mariadb
# client.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
# shellcheck source=lib.sh
source "$here/lib.sh"
build="$(cd "${1:-$here/../build}" && pwd)"
sockets="${2:-10000}"
rounds="${3:-5}"
pushes="${4:-10}"
bin="$build/orvalis"
bench_bin="$build/bench/peers_bench"
for tool in "$bin" "$bench_bin" "$(command -v curl || true)" "$(command -v jq || true)"; do
  [[ -n "$tool" && -x "$tool" ]] || { echo "missing: ${tool:-curl or jq} (build orvalis and bench/peers_bench)" >&2; exit 1; }
done
require_mariadb_client

needed=$((sockets + 300))
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (( $(ulimit -n) < needed )); then
  echo "peers_bench: ${sockets} sockets need a descriptor limit of ${needed}; the hard limit is $(ulimit -Hn)" >&2
  exit 1
fi

work="$(mktemp -d /tmp/ov-peers-bench-XXXXXX)"
own_services=""
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n "$own_services" ]]; then
    bash "$root/scripts/services.sh" stop "$own_services" > /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
if [[ -z "${OV_TEST_MYSQL_HOST:-}" || -z "${OV_TEST_REDIS_ADDR:-}" ]]; then
  own_services="$work/svc"
  bash "$root/scripts/services.sh" start --no-s3 --no-smtp "$own_services" > /dev/null
  # shellcheck disable=SC1091
  source "$own_services/env.sh"
fi

db="ov_peers_bench_$$"
bench_server_dir "$work" "$root" "$bin" "$db"
bench_admin "$work" "$bin" user create --username sharer --email sharer@example.org \
  --password "$PASSWORD" --firstname Share --lastname Maker --role system_user
# The second process: the same configuration, database, Redis and storage node.
cp -a "$work/srv" "$work/srv2"

# Starts `orvalis start` in directory $1 on a free port; sets PORT.
start_server() {
  PORT="$(free_port)"
  (cd "$1" && exec "$bin" start --port "$PORT" \
    --max-connections $((sockets + 200)) --max-connections-per-address $((sockets + 64)) \
    --websockets-per-user $((sockets * 3)) > "$1/server.log" 2>&1) &
  pids+=($!)
  # Start-up connects to the stores first: on a loaded machine that can take a while.
  for _ in $(seq 1 600); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then return 0; fi
    if ! kill -0 "${pids[-1]}" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "peers_bench: the server in $1 did not start:" >&2
  cat "$1/server.log" >&2
  exit 1
}

# Signs in account $1 on port $2; sets COOKIE ("OVAUTH=...") and CSRF. The cookies are Secure,
# which curl keeps off plain HTTP, so they are sent by hand.
sign_in() {
  local jar="$work/cookies-$1"
  curl -sf -c "$jar" -H 'Content-Type: application/json' \
    -d "$(jq -n --arg e "$1@example.org" --arg p "$PASSWORD" '{Email: $e, Password: $p}')" \
    "http://127.0.0.1:$2/api/auth/login" > /dev/null
  CSRF="$(awk '$6 == "OVCSRF" {print $7}' "$jar")"
  COOKIE="OVAUTH=$(awk '$6 == "OVAUTH" {print $7}' "$jar")"
}

start_server "$work/srv"
port1="$PORT"
pid1="${pids[-1]}"
start_server "$work/srv2"
port2="$PORT"

sign_in bench "$port1"
tab_cookie="$COOKIE"
sign_in sharer "$port1"
api() { curl -sf -H "Cookie: $COOKIE" -H "X-CSRF-TOKEN: $CSRF" "$@"; }

# The sharer's folder, shared with the sockets' user.
bench_id="$(mariadb_client -N -B -e "SELECT id FROM $db.users WHERE username = 'bench'")"
drive="$(api "http://127.0.0.1:$port1/api/files/get-drive" | jq -r '.[0].ID // .[0].id')"
folder="$(api -H 'Content-Type: application/json' \
  -d "$(jq -n --arg p "$drive" '{Name: "pushes", Id: $p}')" \
  "http://127.0.0.1:$port1/api/files/create-folder" | jq -r '.ID // .id')"
api -H 'Content-Type: application/json' \
  -d "$(jq -n --arg u "$bench_id" --arg f "$folder" \
    '{Users: [$u], FileID: $f, Expiration: "", AllowReshare: false, AllowEdit: false, AllowEditMeta: false}')" \
  "http://127.0.0.1:$port1/api/files/share" > /dev/null

PEERS_BENCH_TAB_COOKIE="$tab_cookie" PEERS_BENCH_PUSH_COOKIE="$COOKIE" \
  PEERS_BENCH_PUSH_CSRF="$CSRF" PEERS_BENCH_FOLDER="$folder" PEERS_BENCH_PID1="$pid1" \
  "$bench_bin" "$sockets" "$rounds" "$pushes" "$port1" "$port2"
