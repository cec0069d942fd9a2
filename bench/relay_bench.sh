#!/usr/bin/env bash
# The project relay at scale against the notification websockets in one run: pages spread over
# projects, one message per project and round fanned out to its pages, beside tabs spread over
# users, one text per user and round fanned out to its tabs. Prints the fan-out time and the
# server's memory per connection of each, with the ratios. The clients run in a child process
# on this machine (loopback only).
#
#   bench/relay_bench.sh [build-dir] [connections] [projects] [rounds]   (default build/, 1000, 50, 20)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
connections="${2:-1000}"
projects="${3:-50}"
rounds="${4:-20}"
bench_bin="$build/bench/relay_bench"

if [[ ! -x "$bench_bin" ]]; then
  echo "missing: $bench_bin (build the project first)" >&2
  exit 1
fi
# Both processes hold one descriptor per connection.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
# Every closing page leaves one line of the relay on standard output: keep only the figures.
"$bench_bin" "$connections" "$projects" "$rounds" | grep -v '^error reading JSON: '
