#!/usr/bin/env bash
# Zipping a folder of 1000 files (1 GiB: half random bytes, half source text), downloaded
# signed in from our server, beside bsdtar writing a zip of the same tree (Deflate at its
# default level) to a pipe, in one run. The rounds interleave; each prints both input rates,
# the cores each used (CPU time over wall time), the CPU seconds each spent per GiB in and the
# ratio bsdtar time / our time; then min/median/max of the ratio, the archive sizes and the
# server's peak resident memory. On a loaded machine the ratio follows the cores each was given:
# the CPU time per GiB is the steadier figure.
#
#   bench/zip_bench.sh [build-dir]   (default: build/ beside this script's parent)
#   FILES=1000 TOTAL_MIB=1024 ROUNDS=5; QUICK=1 for a short run (200 files, 64 MiB).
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
if [[ "${QUICK:-}" == 1 ]]; then
  files="${FILES:-200}" total_mib="${TOTAL_MIB:-64}"
else
  files="${FILES:-1000}" total_mib="${TOTAL_MIB:-1024}"
fi
rounds="${ROUNDS:-5}"
per_file=$((total_mib * 1024 * 1024 / files))
half=$((per_file * (files / 2)))
input_bytes=$((half * 2))

mkdir -p "$work/tree/Bench" "$work/node"
head -c "$half" /dev/urandom |
  split -b "$per_file" -d -a 5 --additional-suffix=.bin - "$work/tree/Bench/random-"
# Real text: the system's C and C++ headers, repeated as often as needed.
: > "$work/text"
while (($(stat -c %s "$work/text") < half)); do
  find /usr/include -type f \( -name '*.h' -o -name '*.hpp' \) -print0 | sort -z |
    xargs -0 cat >> "$work/text"
done
head -c "$half" "$work/text" |
  split -b "$per_file" -d -a 5 --additional-suffix=.txt - "$work/tree/Bench/text-"
rm "$work/text"
start_server - "$work/tree/Bench"
cat "$work"/tree/Bench/* > /dev/null  # both read from the page cache

# CPU seconds (user + system) the server has used so far.
server_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$server_pid/stat"
}

# Runs a command; prints "<seconds> <cpu seconds> <bytes written>" (the CPU of its own children).
timed() {
  local TIMEFORMAT='%R %U %S' t
  t="$({ time "$@" > "$work/size"; } 2>&1)"
  awk -v t="$t" -v n="$(cat "$work/size")" 'BEGIN { split(t, a, " "); print a[1], a[2] + a[3], n }'
}

bsdtar_zip() { bsdtar --format zip -cf - -C "$work/tree" Bench | wc -c; }
ours_zip() {
  curl -s -o /dev/null -w '%{http_code} %{size_download}\n' -H "Cookie: OVAUTH=$session" \
    "http://127.0.0.1:$server_port/api/files/download/$folder_id" |
    awk '$1 != 200 { print "answered " $1 > "/dev/stderr"; exit 1 } { print $2 }'
}

rate() { awk -v b="$input_bytes" -v s="$1" 'BEGIN { printf "%.1f", (s > 0 ? b / s / 1048576 : 0) }'; }
cores() { awk -v c="$1" -v s="$2" 'BEGIN { printf "%.2f", (s > 0 ? c / s : 0) }'; }
per_gib() { awk -v c="$1" -v b="$input_bytes" 'BEGIN { printf "%.1f", c * 1073741824 / b }'; }

echo "zip of $files files, $((input_bytes / 1048576)) MiB in (half random, half text), $rounds rounds, $(nproc) cores"
reset_peak
ratios=()
for r in $(seq 1 "$rounds"); do
  read -r b_s b_cpu b_size < <(timed bsdtar_zip)
  before="$(server_cpu)"
  read -r o_s _ o_size < <(timed ours_zip)
  o_cpu="$(awk -v a="$before" -v b="$(server_cpu)" 'BEGIN { print b - a }')"
  ratios+=("$(ratio "$b_s" "$o_s")")
  printf 'round %s: bsdtar %7s MiB/s on %s cores, %s CPU s/GiB   orvalis %7s MiB/s on %s cores, %s CPU s/GiB   ratio %s\n' \
    "$r" "$(rate "$b_s")" "$(cores "$b_cpu" "$b_s")" "$(per_gib "$b_cpu")" \
    "$(rate "$o_s")" "$(cores "$o_cpu" "$o_s")" "$(per_gib "$o_cpu")" "${ratios[-1]}"
done
printf '%s\n' "${ratios[@]}" | sort -g | awk '{ v[NR] = $1 }
  END { printf "ratio bsdtar time / orvalis time: min %s  median %s  max %s  (goal >= 7)\n", v[1], v[int((NR + 1) / 2)], v[NR] }'
echo "archive bytes: bsdtar $b_size, orvalis $o_size"
printf 'orvalis peak RSS while zipping: %s MiB  (idle before: %s MiB)\n' "$(peak_mib)" "$idle_mib"
