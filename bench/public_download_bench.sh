#!/usr/bin/env bash
# Downloading one 1 GiB file anonymously through a public link (no session; the visitor's first
# request makes its pass, every run sends that pass back) beside nginx serving the very same
# file, in one run. Prints the throughput of each, the ratio to nginx, and the server's peak
# resident memory while it served.
#
#   bench/public_download_bench.sh [build-dir]   (default: build/ beside this script's parent)
#   SIZE_MIB=1024 RUNS=3 to change the file size or the number of timed runs (the best counts).
#
# Uses the services named by the OV_TEST_* variables (source the env.sh of scripts/services.sh),
# or starts its own MariaDB and Redis when they are not set. Needs nginx and curl.
set -euo pipefail
# shellcheck source=bench/download_bench.sh
source "$(dirname "${BASH_SOURCE[0]}")/download_bench.sh"

public_main() {
  bench_init "${1:-$bench_here/../build}"
  local size_mib="${SIZE_MIB:-1024}" runs="${RUNS:-3}"
  mkdir -p "$work/www" "$work/node"
  head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/big.bin"
  chmod 644 "$work/www/big.bin"

  export OV_BENCH_LINK=1
  start_server "$work/www/big.bin" -
  local token pass
  token="$(awk '/^link / {print $2}' "$work/server.out")"
  start_nginx "$work/www"
  cat "$work/www/big.bin" > /dev/null  # both read from the page cache

  # The first visit makes the visitor's pass; the timed runs carry it as a browser would.
  pass="$(curl -s -o /dev/null -D - "http://127.0.0.1:$server_port/api/public/get/$token" |
    sed -n 's/^[Ss]et-[Cc]ookie: password=\([^;]*\).*/\1/p')"
  if [[ -z "$pass" ]]; then
    echo "the first visit set no pass" >&2
    exit 1
  fi

  local nginx_best ours_best peak
  nginx_best="$(best_rate "$runs" "http://127.0.0.1:$nginx_port/big.bin")"
  reset_peak
  ours_best="$(best_rate "$runs" "http://127.0.0.1:$server_port/api/public/download/$token" \
    -H "Cookie: password=$pass")"
  peak="$(peak_mib)"

  echo "anonymous GET of a ${size_mib} MiB file through a link on loopback, best of $runs, $(nproc) cores"
  printf '%-34s %10s MiB/s\n' "nginx (sendfile)" "$nginx_best"
  printf '%-34s %10s MiB/s  ratio %s\n' "orvalis, public link" "$ours_best" \
    "$(ratio "$ours_best" "$nginx_best")"
  printf '%-34s %10s MiB  (idle before: %s MiB)\n' "orvalis peak RSS while serving" "$peak" \
    "$idle_mib"
}

public_main "$@"
