#!/usr/bin/env bash
# Zipping a folder of 1000 files (1 GiB of incompressible bytes), downloaded signed in from our
# server, beside bsdtar writing a zip of the same tree (same library, Deflate at its default
# level) to a pipe, in one run. Prints the input rate of each, the ratio to bsdtar, the archive
# sizes, and the server's peak resident memory while it zipped.
#
#   bench/zip_bench.sh [build-dir]   (default: build/ beside this script's parent)
#   FILES=1000 TOTAL_MIB=1024 RUNS=2 to change the tree or the number of timed runs.
#
# Services as for download_bench.sh. Needs bsdtar (libarchive-tools) and curl.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=download_bench.sh
source "$here/download_bench.sh"

if ! command -v bsdtar > /dev/null; then
  echo "missing: bsdtar (install libarchive-tools)" >&2
  exit 1
fi
bench_init "${1:-$here/../build}"
files="${FILES:-1000}"
total_mib="${TOTAL_MIB:-1024}"
runs="${RUNS:-2}"
per_file=$((total_mib * 1024 * 1024 / files))
input_bytes=$((per_file * files))

mkdir -p "$work/tree/Bench" "$work/node"
head -c "$input_bytes" /dev/urandom |
  split -b "$per_file" -d -a 4 --additional-suffix=.bin - "$work/tree/Bench/f"
start_server - "$work/tree/Bench"
cat "$work"/tree/Bench/* > /dev/null  # both read from the page cache

# Seconds of a command, best of $runs; the size of what it wrote goes to $work/size.
best_seconds() {
  local best="" start end took
  for _ in $(seq 1 "$runs"); do
    start="$(date +%s.%N)"
    "$@" > "$work/size"
    end="$(date +%s.%N)"
    took="$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
    best="$(awk -v a="${best:-$took}" -v b="$took" 'BEGIN { print (b < a ? b : a) }')"
  done
  echo "$best"
}

bsdtar_zip() { bsdtar --format zip -cf - -C "$work/tree" Bench | wc -c; }
ours_zip() {
  curl -s -o /dev/null -w '%{http_code} %{size_download}\n' -H "Cookie: OVAUTH=$session" \
    "http://127.0.0.1:$server_port/api/files/download/$folder_id" |
    awk '$1 != 200 { print "answered " $1 > "/dev/stderr"; exit 1 } { print $2 }'
}

bsdtar_s="$(best_seconds bsdtar_zip)"
bsdtar_size="$(cat "$work/size")"
reset_peak
ours_s="$(best_seconds ours_zip)"
ours_size="$(cat "$work/size")"
peak="$(peak_mib)"

rate() { awk -v b="$input_bytes" -v s="$1" 'BEGIN { printf "%.1f", (s > 0 ? b / s / 1048576 : 0) }'; }
echo "zip of $files files, $((input_bytes / 1048576)) MiB in, best of $runs, $(nproc) cores"
printf '%-34s %10s MiB/s  archive %s bytes\n' "bsdtar --format zip" "$(rate "$bsdtar_s")" \
  "$bsdtar_size"
printf '%-34s %10s MiB/s  archive %s bytes  ratio %s\n' "orvalis, signed in" "$(rate "$ours_s")" \
  "$ours_size" "$(ratio "$bsdtar_s" "$ours_s")"
printf '%-34s %10s MiB  (idle before: %s MiB)\n' "orvalis peak RSS while zipping" "$peak" \
  "$idle_mib"
