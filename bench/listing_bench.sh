#!/usr/bin/env bash
# Listing folders of 1000, 10 000 and 100 000 entries, signed in, beside their bare SQL in one
# run. The SQL is what the server itself ran for one listing of each folder, taken from
# MariaDB's general log, replayed by the mariadb client over one connection and timed by the
# server's clock around each replay. Both sides are timed over one kept-alive connection; the
# rounds interleave, size by size. Prints per round the p50 of each side, then per size the
# min/median/max of the ratio, the time per entry and the memory the server added for one
# listing (its peak resident memory over its resident memory before), and how both grow from
# the smallest size to the largest. Then the server's resident memory after 10 s of listings
# of the smallest folder under wrk -t4 -c64, after the load stopped, and its peak.
#
#   bench/listing_bench.sh [build-dir]   (default: build/ beside this script's parent)
#   SIZES="1000 10000 100000" ROUNDS=5 LOAD_SECONDS=10; SAMPLES=n to fix the samples per round
#   (by default about 50 000 entries' worth, at least 3); QUICK=1 for a short run.
#
# The folders are filled with INSERT ... SELECT from a sequence, copies of one imported file.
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
if [[ "${QUICK:-}" == 1 ]]; then
  sizes="${SIZES:-100 1000}" rounds="${ROUNDS:-3}" load_s="${LOAD_SECONDS:-3}"
else
  sizes="${SIZES:-1000 10000 100000}" rounds="${ROUNDS:-5}" load_s="${LOAD_SECONDS:-10}"
fi

mkdir -p "$work/tree/Bench" "$work/node"
printf 'entry 1\n' > "$work/tree/Bench/report-00001.txt"
start_server - "$work/tree/Bench"
cookie="Cookie: OVAUTH=$session"

sql() { mariadb_client --batch --skip-column-names "$@"; }
db="ovbench_$server_pid"
user_id="$(sql -e "SELECT id FROM \`$db\`.users LIMIT 1")"
seed_id="$(sql -e "SELECT id FROM \`$db\`.file_cache WHERE parent = '$folder_id'")"

# A folder "Bench-<n>" beside the imported one, holding n copies of its file; prints its ID.
fill_folder() {
  local n="$1" id="bench-folder-$1"
  sql "$db" -e "
    INSERT INTO file_cache SELECT '$id', owner, parent, storage, path, CONCAT(name, '-$n'),
      CONCAT(displayname, '-$n'), 0, type, 1, 0, created, modified, 0
      FROM file_cache WHERE id = '$folder_id';
    INSERT INTO file_cache SELECT MD5(CONCAT('$n-', seq)), owner, '$id', storage, path,
      CONCAT('report-', LPAD(seq, 6, '0'), '.txt'), CONCAT('report-', LPAD(seq, 6, '0'), '.txt'),
      size, type, 0, 0, created + seq, modified + seq, 0
      FROM file_cache JOIN seq_1_to_$n WHERE id = '$seed_id';
    ANALYZE TABLE file_cache;" > /dev/null
  echo "$id"
}

# The statements of one listing of folder $1 as the server prepared them, from the general
# log, with the values it bound put back in place of the markers (the log shows the markers for
# statements of the blocking pool, the values for those the I/O threads ran), into file $2.
capture_sql() {
  local folder="$1" out="$2"
  sql -e "SET GLOBAL log_output = 'TABLE'; TRUNCATE mysql.general_log; SET GLOBAL general_log = 1"
  curl -s -o /dev/null -H "$cookie" "http://127.0.0.1:$server_port/api/files/load-files/$folder"
  sql -e "SET GLOBAL general_log = 0"
  sql --raw -e "SELECT REPLACE(CONVERT(argument USING utf8mb4), '\n', ' ')
    FROM mysql.general_log WHERE command_type = 'Execute' ORDER BY event_time" > "$out.prepared"
  # The IDs in the order the listing wrote them: the metadata reads take them piece by piece.
  curl -s -H "$cookie" "http://127.0.0.1:$server_port/api/files/load-files/$folder" |
    grep -o '"id":"[^"]*","owner"' | cut -d'"' -f4 > "$out.ids"
  awk -v u="'$user_id'" -v f="'$folder'" -v today="'$(date +%Y-%m-%d)'" '
    FNR == NR { ids[++n] = "\047" $1 "\047"; next }
    index($0, "?") == 0 { print $0 ";"; next }  # logged with its values (the I/O threads\047 reads)
    {
      k = 0; delete v
      if ($0 ~ /FROM users WHERE id = \?$/) { v[++k] = u }
      else if ($0 ~ /FROM file_cache WHERE id = \?$/) { v[++k] = f }
      else if ($0 ~ /WHERE parent = \? AND owner = \? AND type <> \?/) { v[++k] = f; v[++k] = u; v[++k] = "\047cloud#drive\047" }
      else if ($0 ~ /share_with = \? AND file_share.share_type <> \? AND file_cache.parent = \?/) { v[++k] = u; v[++k] = 3; v[++k] = f; v[++k] = today }
      else if ($0 ~ /file_metadata_entries.file_id IN/) {
        # A piece of IDs, padded with its first one up to the length of the statement.
        c = gsub(/\?/, "?"); m = (n - at < c ? n - at : c); first = ids[at + 1]
        for (i = 1; i <= c; i++) v[++k] = (i <= m ? ids[++at] : first)
      }
      else if ($0 ~ /FROM favourites WHERE user_id = \? AND app = \?/) { v[++k] = u; v[++k] = "\047files\047" }
      else { print "listing_bench: no values known for: " $0 > "/dev/stderr"; exit 1 }
      line = $0; text = ""
      for (i = 1; (mark = index(line, "?")) > 0; i++) {
        text = text substr(line, 1, mark - 1) v[i]; line = substr(line, mark + 1)
      }
      print text line ";"
    }' "$out.ids" "$out.prepared" > "$out"
}

# The p50 in ms of a list of seconds (one a line).
p50_ms() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] * 1000 }'; }

samples_for() {
  if [[ -n "${SAMPLES:-}" ]]; then echo "$SAMPLES"; return; fi
  local s=$((50000 / $1))
  echo $((s < 3 ? 3 : (s > 200 ? 200 : s)))
}

ours_round() {
  local url="http://127.0.0.1:$server_port/api/files/load-files/$1" args=() i
  for i in $(seq 1 "$2"); do args+=(-o /dev/null "$url"); done
  curl -s -H "$cookie" -w '%{time_total}\n' "${args[@]}" | p50_ms
}

sql_round() {
  {
    echo "USE \`$db\`;"
    for _ in $(seq 1 "$2"); do
      echo "SET @t0 = NOW(6);"
      cat "$1"
      echo "SELECT 'took', TIMESTAMPDIFF(MICROSECOND, @t0, NOW(6)) / 1e6;"
    done
  } | sql > "$work/sql.out"  # to a file: a slow reader of a pipe would hold the client up
  awk '$1 == "took" { print $2 }' "$work/sql.out" | p50_ms
}

rss_mib() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$server_pid/status"; }
rss_kib() { awk '/VmRSS/ { print $2 }' "/proc/$server_pid/status"; }
peak_kib() { awk '/VmHWM/ { print $2 }' "/proc/$server_pid/status"; }

declare -A folder_of
for n in $sizes; do
  folder_of[$n]="$(fill_folder "$n")"
  listed="$(curl -s -H "$cookie" "http://127.0.0.1:$server_port/api/files/load-files/${folder_of[$n]}" |
    grep -o '"isFolder"' | wc -l)"
  if [[ "$listed" != "$n" ]]; then
    echo "the listing of folder $n holds $listed entries, not $n" >&2
    exit 1
  fi
  capture_sql "${folder_of[$n]}" "$work/listing-$n.sql"
done

# The memory one listing of folder $1 adds: its peak over the resident memory before, in KiB;
# the median of three.
added_kib() {
  local url="http://127.0.0.1:$server_port/api/files/load-files/$1" before
  for _ in 1 2 3; do
    sleep 1.2  # the idle trimmer gives back what the listings before left
    before="$(rss_kib)"
    reset_peak
    curl -s -o /dev/null -H "$cookie" "$url"
    echo $(( $(peak_kib) - before ))
  done | sort -n | sed -n 2p
}

echo "listings of $sizes entries: $rounds interleaved rounds, $(nproc) cores"
declare -A ratios ours_p50s
for r in $(seq 1 "$rounds"); do
  for n in $sizes; do
    k="$(samples_for "$n")"
    s="$(sql_round "$work/listing-$n.sql" "$k")"
    o="$(ours_round "${folder_of[$n]}" "$k")"
    ratios[$n]+="$(ratio "$o" "$s") "
    ours_p50s[$n]+="$o "
    printf 'round %s, %6s entries (%3s samples): orvalis p50 %9s ms   bare SQL p50 %9s ms   ratio %s\n' \
      "$r" "$n" "$k" "$o" "$s" "$(ratio "$o" "$s")"
  done
done

# min, median and max of a list of numbers
mmm() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%s %s %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

echo
printf '%8s %5s %22s %12s %12s %11s %14s\n' entries stmts "ratio min/median/max" "p50 ms" "us/entry" "added KiB" "bytes/entry"
first_n="" first_t="" first_m="" last_t="" last_m=""
for n in $sizes; do
  read -r rmin rmed rmax <<< "$(echo "${ratios[$n]}" | mmm)"
  read -r _ omed _ <<< "$(echo "${ours_p50s[$n]}" | mmm)"
  added="$(added_kib "${folder_of[$n]}")"
  per_t="$(awk -v t="$omed" -v n="$n" 'BEGIN { printf "%.2f", t * 1000 / n }')"
  per_m="$(awk -v a="$added" -v n="$n" 'BEGIN { printf "%.1f", (a > 0 ? a : 0) * 1024 / n }')"
  printf '%8s %5s %22s %12s %12s %11s %14s\n' "$n" "$(wc -l < "$work/listing-$n.sql")" \
    "$rmin / $rmed / $rmax" "$omed" "$per_t" "$added" "$per_m"
  [[ -z "$first_n" ]] && first_n="$n" first_t="$per_t" first_m="$per_m"
  last_n="$n" last_t="$per_t" last_m="$per_m"
done
echo "goal: ratio <= 1.0 at 100 000 entries; memory added <= 10 MiB"
printf 'growth %s -> %s entries: time per entry x%s, memory per entry x%s (goal <= 1.5)\n' \
  "$first_n" "$last_n" "$(ratio "$last_t" "$first_t")" "$(ratio "$last_m" "$first_m")"

small="${sizes%% *}"
reset_peak
wrk -t4 -c64 -d"${load_s}s" -H "$cookie" \
  "http://127.0.0.1:$server_port/api/files/load-files/${folder_of[$small]}" > "$work/wrk.out"
loaded="$(rss_mib)"
sleep 3
rested="$(rss_mib)"
echo
echo "wrk -t4 -c64 ${load_s}s on $small entries: $(awk '/Requests\/sec/ { print $2 }' "$work/wrk.out") listings/s"
printf 'resident memory: idle %s MiB, after %ss of listings %s MiB (goal <= 40), 3 s later %s MiB (goal <= idle + 5), peak %s MiB\n' \
  "$idle_mib" "$load_s" "$loaded" "$rested" "$(peak_mib)"
