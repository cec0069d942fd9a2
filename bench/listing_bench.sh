#!/usr/bin/env bash
# Listing a folder of 1000 entries, signed in, beside its bare SQL in one run. The SQL is what
# the server itself ran for one listing, taken from MariaDB's general log, replayed by the
# mariadb client over one connection and timed by the server's clock around each replay. Both
# sides are timed over one kept-alive connection; the rounds interleave. Prints the p50 of each
# side per round, min/median/max of the ratio, then the server's resident memory after 10 s of
# listings under wrk -t4 -c64, after the load stopped, and its peak.
#
#   bench/listing_bench.sh [build-dir]   (default: build/ beside this script's parent)
#   ENTRIES=1000 ROUNDS=3 SAMPLES=200 LOAD_SECONDS=10; QUICK=1 for a short run (100 entries).
#
# Services as for download_bench.sh. Needs curl, wrk and the mariadb client.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=download_bench.sh
source "$here/download_bench.sh"

for tool in wrk mariadb; do
  if ! command -v "$tool" > /dev/null; then
    echo "missing: $tool (install wrk and mariadb-client)" >&2
    exit 1
  fi
done
bench_init "${1:-$here/../build}"
[[ -n "${KEEP_SQL:-}" ]] && trap 'cp "$work"/*.sql /tmp/jz/ 2>/dev/null; bench_cleanup' EXIT
if [[ "${QUICK:-}" == 1 ]]; then
  entries="${ENTRIES:-100}" rounds="${ROUNDS:-3}" samples="${SAMPLES:-50}" load_s="${LOAD_SECONDS:-3}"
else
  entries="${ENTRIES:-1000}" rounds="${ROUNDS:-3}" samples="${SAMPLES:-200}" load_s="${LOAD_SECONDS:-10}"
fi

mkdir -p "$work/tree/Bench" "$work/node"
for i in $(seq 1 "$entries"); do
  printf 'entry %s\n' "$i" > "$work/tree/Bench/report-$(printf '%05d' "$i").txt"
done
start_server - "$work/tree/Bench"
url="http://127.0.0.1:$server_port/api/files/load-files/$folder_id"
cookie="Cookie: OVAUTH=$session"

sql() { mariadb_client --batch --skip-column-names "$@"; }
db="ovbench_$server_pid"

# One listing, checked, so that the pools are warm and the answer is what is measured.
listed="$(curl -s -H "$cookie" "$url" | grep -o '"isFolder"' | wc -l)"
if [[ "$listed" != "$entries" ]]; then
  echo "the listing holds $listed entries, not $entries" >&2
  exit 1
fi

# The statements of one listing as the server prepared them, from the general log, with the
# values it bound put back in place of the markers (the log shows the markers for statements of
# the blocking pool, the values for those the I/O threads ran).
sql -e "SET GLOBAL log_output = 'TABLE'; TRUNCATE mysql.general_log; SET GLOBAL general_log = 1"
curl -s -o /dev/null -H "$cookie" "$url"
sql -e "SET GLOBAL general_log = 0"
sql --raw -e "SELECT REPLACE(CONVERT(argument USING utf8mb4), '\n', ' ')
  FROM mysql.general_log WHERE command_type = 'Execute' ORDER BY event_time" > "$work/prepared.sql"
user_id="$(sql -e "SELECT id FROM \`$db\`.users LIMIT 1")"
sql -e "SELECT id FROM \`$db\`.file_cache WHERE parent = '$folder_id' AND trash = 0" > "$work/ids"
awk -v u="'$user_id'" -v f="'$folder_id'" -v today="'$(date +%Y-%m-%d)'" '
  FNR == NR { ids[++n] = "\047" $1 "\047"; next }
  index($0, "?") == 0 { print $0 ";"; next }  # logged with its values (the I/O threads\047 reads)
  {
    k = 0; delete v
    if ($0 ~ /FROM users WHERE id = \?$/) { v[++k] = u }
    else if ($0 ~ /FROM file_cache WHERE id = \?$/) { v[++k] = f }
    else if ($0 ~ /WHERE parent = \? AND owner = \? AND type <> \?/) { v[++k] = f; v[++k] = u; v[++k] = "\047cloud#drive\047" }
    else if ($0 ~ /share_with = \? AND file_share.share_type <> \? AND file_cache.parent = \?/) { v[++k] = u; v[++k] = 3; v[++k] = f; v[++k] = today }
    else if ($0 ~ /file_metadata_entries.file_id IN/) { for (i = 1; i <= n; i++) v[++k] = ids[i] }
    else if ($0 ~ /FROM favourites WHERE user_id = \? AND app = \?/) { v[++k] = u; v[++k] = "\047files\047" }
    else { print "listing_bench: no values known for: " $0 > "/dev/stderr"; exit 1 }
    line = $0; out = ""
    for (i = 1; (at = index(line, "?")) > 0; i++) {
      out = out substr(line, 1, at - 1) v[i]; line = substr(line, at + 1)
    }
    print out line ";"
  }' "$work/ids" "$work/prepared.sql" > "$work/listing.sql"
statements="$(wc -l < "$work/listing.sql")"

# The p50 in ms of a list of seconds (one a line).
p50_ms() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] * 1000 }'; }

ours_round() {
  local args=() i
  for i in $(seq 1 "$samples"); do args+=(-o /dev/null "$url"); done
  curl -s -H "$cookie" -w '%{time_total}\n' "${args[@]}" | p50_ms
}

sql_round() {
  {
    echo "USE \`$db\`;"
    for _ in $(seq 1 "$samples"); do
      echo "SET @t0 = NOW(6);"
      cat "$work/listing.sql"
      echo "SELECT 'took', TIMESTAMPDIFF(MICROSECOND, @t0, NOW(6)) / 1e6;"
    done
  } | sql > "$work/sql.out"  # to a file: a slow reader of a pipe would hold the client up
  awk '$1 == "took" { print $2 }' "$work/sql.out" | p50_ms
}

echo "listing of $entries entries: $statements statements; $rounds rounds of $samples, $(nproc) cores"
ratios=()
for r in $(seq 1 "$rounds"); do
  s="$(sql_round)"
  o="$(ours_round)"
  ratios+=("$(ratio "$o" "$s")")
  printf 'round %s: orvalis p50 %8s ms   bare SQL p50 %8s ms   ratio %s\n' "$r" "$o" "$s" \
    "${ratios[-1]}"
done
printf '%s\n' "${ratios[@]}" | sort -g | awk '{ v[NR] = $1 }
  END { printf "ratio orvalis / bare SQL: min %s  median %s  max %s  (goal <= 1.5)\n", v[1], v[int((NR + 1) / 2)], v[NR] }'

rss_mib() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$server_pid/status"; }
reset_peak
wrk -t4 -c64 -d"${load_s}s" -H "$cookie" "$url" > "$work/wrk.out"
loaded="$(rss_mib)"
sleep 3
rested="$(rss_mib)"
echo "wrk -t4 -c64 ${load_s}s: $(awk '/Requests\/sec/ { print $2 }' "$work/wrk.out") listings/s"
printf 'resident memory: idle %s MiB, after %ss of listings %s MiB (goal <= 40), 3 s later %s MiB (goal <= idle + 5), peak %s MiB\n' \
  "$idle_mib" "$load_s" "$loaded" "$rested" "$(peak_mib)"
