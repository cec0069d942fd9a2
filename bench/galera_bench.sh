#!/usr/bin/env bash
# The same mixed load of listings, renames and moves (bench/galera_bench.cpp) from two servers,
# first both on one MariaDB, then each on its own node of a three-node Galera cluster that takes
# writes on every node; prints the requests per second of each, the answers that were not 200,
# and the cluster's throughput as a share of one database's.
#
#   bench/galera_bench.sh [build-dir] [seconds] [threads]   (default build/, 20, 8)
#
# Uses the Redis named by OV_TEST_REDIS_ADDR and the MariaDB of OV_TEST_MYSQL_* (source the
# env.sh of scripts/services.sh), or starts its own; the cluster is always its own
# (scripts/galera.sh). Run as root; everything listens on loopback only.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
seconds="${2:-20}"
threads="${3:-8}"
bench_bin="$build/bench/galera_bench"
[[ -x $bench_bin ]] || { echo "missing: $bench_bin (build bench/galera_bench)" >&2; exit 1; }

work="$(mktemp -d /tmp/ov-galera-bench-XXXXXX)"
own_services=""
cleanup() {
  bash "$root/scripts/galera.sh" stop "$work/galera" >/dev/null 2>&1 || true
  if [[ -n $own_services ]]; then bash "$root/scripts/services.sh" stop "$own_services" >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
if [[ -z "${OV_TEST_MYSQL_HOST:-}" || -z "${OV_TEST_REDIS_ADDR:-}" ]]; then
  own_services="$work/svc"
  bash "$root/scripts/services.sh" start --no-s3 --no-smtp "$own_services" >/dev/null
  # shellcheck disable=SC1091
  source "$own_services/env.sh"
fi
unset OV_TEST_MYSQL_PORT_2

read -r single single_failed < <("$bench_bin" "$seconds" "$threads" 2>/dev/null | tail -n 1)
bash "$root/scripts/galera.sh" start "$work/galera" >/dev/null
read -r cluster cluster_failed < <(
  # shellcheck disable=SC1091
  source "$work/galera/env.sh" && "$bench_bin" "$seconds" "$threads" 2>/dev/null | tail -n 1)

printf 'one database:         %8.1f requests/s, %s not 200\n' "$single" "$single_failed"
printf 'galera, two writers:  %8.1f requests/s, %s not 200\n' "$cluster" "$cluster_failed"
awk -v c="$cluster" -v s="$single" 'BEGIN { printf "ratio galera / one:   %8.2f\n", c / s }'
