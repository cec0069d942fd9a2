#!/usr/bin/env bash
# The save callback of a 100 MiB edited document, which the server fetches from the stand-in
# document server and streams to its local node, beside curl fetching the very same bytes from
# the stand-in into a file, in one run. Prints the throughput of each, their ratio, and the
# resident memory of the server's process before and at its peak during the saves.
#
#   bench/office_save_bench.sh [build-dir]   (default: build/ beside this script's parent)
#   SIZE_MIB=100 RUNS=3 to change the size or the number of timed runs (the best counts).
#
# Uses the services named by the OV_TEST_* variables (source the env.sh of scripts/services.sh),
# or starts its own MariaDB and Redis when they are not set. Needs curl.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build}"
bin="$(cd "$build" && pwd)/bench/office_save_bench"
size_mib="${SIZE_MIB:-100}"
runs="${RUNS:-3}"
[[ -x "$bin" ]] || { echo "missing: $bin (build the project)" >&2; exit 1; }
command -v curl > /dev/null || { echo "missing: curl" >&2; exit 1; }

work="$(mktemp -d /tmp/ov-office-bench-XXXXXX)"
own_services=""
bench_pid=""
cleanup() {
  stop_pids "$bench_pid"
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

mkfifo "$work/in"
(cd "$work" && exec "$bin" "$size_mib" "$runs" < "$work/in" > "$work/out" 2> "$work/err") &
bench_pid=$!
exec 3> "$work/in"
for _ in $(seq 1 600); do
  grep -q '^ready ' "$work/out" 2>/dev/null && break
  if ! kill -0 "$bench_pid" 2>/dev/null; then cat "$work/err" >&2; exit 1; fi
  sleep 0.1
done
read -r _ docs_port doc_path < <(grep '^ready ' "$work/out")

# The baseline: the same bytes from the same stand-in, written to a file on the same disk.
best_curl=""
for _ in $(seq 1 "$runs"); do
  t="$(curl -sS -o "$work/curl.out" -w '%{time_total}' "http://127.0.0.1:$docs_port$doc_path")"
  if [[ -z "$best_curl" ]] || awk -v a="$t" -v b="$best_curl" 'BEGIN { exit !(a < b) }'; then best_curl="$t"; fi
done
rm -f "$work/curl.out"

echo go >&3
exec 3>&-
wait "$bench_pid" || { cat "$work/err" >&2; bench_pid=""; exit 1; }
bench_pid=""
read -r _ best_save peak_mib idle_mib < <(grep '^save ' "$work/out")

curl_mibs="$(awk -v m="$size_mib" -v t="$best_curl" 'BEGIN { printf "%.1f", m / t }')"
save_mibs="$(awk -v m="$size_mib" -v t="$best_save" 'BEGIN { printf "%.1f", m / t }')"
echo "office save of ${size_mib} MiB, best of $runs:"
echo "  curl from the stand-in: ${curl_mibs} MiB/s (${best_curl} s)"
echo "  save callback:          ${save_mibs} MiB/s (${best_save} s)"
echo "  ratio save/curl:        $(ratio "$save_mibs" "$curl_mibs")"
echo "  server memory:          ${idle_mib} MiB before, ${peak_mib} MiB at peak"
