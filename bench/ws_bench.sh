#!/usr/bin/env bash
# Notification websockets at scale against bare TCP connections in one run: memory per
# connection on the server and the time for one push to reach every connection, with the
# ratios. The clients run in a child process on this machine (loopback only).
#
#   bench/ws_bench.sh [build-dir] [connections] [rounds] [pushes]   (default build/, 10000, 5, 10)
#
# Each round runs the baseline and then the websockets, each in a fresh process; the figures are
# the least, median and greatest over the rounds, with the goals beside them. Needs a descriptor
# limit of connections + about 200 (the hard limit is taken as the soft one).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
connections="${2:-10000}"
rounds="${3:-5}"
pushes="${4:-10}"
bench_bin="$build/bench/ws_bench"

if [[ ! -x "$bench_bin" ]]; then
  echo "missing: $bench_bin (build the project first)" >&2
  exit 1
fi
# Both processes hold one descriptor per connection.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec "$bench_bin" "$connections" "$rounds" "$pushes"
