#!/usr/bin/env bash
# Notification websockets at scale against bare TCP connections in one run: memory per
# connection on the server and the time for one push to reach every connection, with the
# ratios. The clients run in a child process on this machine (loopback only).
#
#   bench/ws_bench.sh [build-dir] [connections] [rounds]   (default build/, 10000, 20)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
connections="${2:-10000}"
rounds="${3:-20}"
bench_bin="$build/bench/ws_bench"

if [[ ! -x "$bench_bin" ]]; then
  echo "missing: $bench_bin (build the project first)" >&2
  exit 1
fi
# Both processes hold one descriptor per connection.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec "$bench_bin" "$connections" "$rounds"
