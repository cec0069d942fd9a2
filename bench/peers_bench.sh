#!/usr/bin/env bash
# One user's pushes fanned out to many notification sockets held by two server processes on one
# Redis, against the same sockets held by one; prints the time per round of each and the ratio.
# The servers and the clients run on this machine (loopback only).
#
#   bench/peers_bench.sh [build-dir] [sockets] [rounds]   (default build/, 200, 50)
#
# Uses the services named by the OV_TEST_* variables (source the env.sh of scripts/services.sh),
# or starts its own MariaDB and Redis when they are not set.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build}"
sockets="${2:-200}"
rounds="${3:-50}"
bin="$(cd "$build" && pwd)/bench/peers_bench"
[[ -x "$bin" ]] || { echo "missing: $bin (build the project)" >&2; exit 1; }

own_services=""
cleanup() {
  if [[ -n "$own_services" ]]; then
    bash "$here/../scripts/services.sh" stop "$own_services" > /dev/null || true
    rm -rf "$own_services"
  fi
}
trap cleanup EXIT
if [[ -z "${OV_TEST_MYSQL_HOST:-}" || -z "${OV_TEST_REDIS_ADDR:-}" ]]; then
  own_services="$(mktemp -d /tmp/ov-peers-bench-XXXXXX)"
  bash "$here/../scripts/services.sh" start --no-s3 --no-smtp "$own_services" > /dev/null
  # shellcheck disable=SC1091
  source "$own_services/env.sh"
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
"$bin" "$sockets" "$rounds"
