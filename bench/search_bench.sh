#!/usr/bin/env bash
# Name search over a user with 10 000, 100 000 and 1 000 000 own items (and a tenth as many
# shared with him; every tenth item matches): the store's search (both queries, every row read
# into records) beside the same two SQL statements run by the mariadb client in one session,
# timed by the server's clock around each pair so that a pair counts until the client has read
# every row. The rounds interleave, size by size. Prints per round the p50 of each side, then
# per size the min/median/max of the ratio, the time per found item (store alone and with the
# text of the answer) and the memory one search and its answer added at their peak, and how
# both grow from the smallest size to the largest.
#
#   bench/search_bench.sh [BUILD_DIR]
#   SIZES="10000 100000 1000000" ROUNDS=5; ITERATIONS=n to fix the searches per round (by default
#   about 2 000 000 items' worth, 5 to 200); QUICK=1 for a short run.
#
# Uses the MariaDB named by OV_TEST_MYSQL_* when set; otherwise starts the throwaway services
# under a temporary directory and stops them afterwards.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
BIN="$BUILD/bench/search_bench"
# shellcheck disable=SC1091
source "$ROOT/bench/lib.sh"
require_mariadb_client

if [[ ! -x $BIN ]]; then
  echo "search_bench: build it first: cmake --build $BUILD --target search_bench" >&2
  exit 1
fi
if [[ "${QUICK:-}" == 1 ]]; then
  sizes="${SIZES:-10000 100000}" rounds="${ROUNDS:-3}"
else
  sizes="${SIZES:-10000 100000 1000000}" rounds="${ROUNDS:-5}"
fi

SVC=""
WORK="$(mktemp -d /tmp/ov-search-bench.XXXXXX)"
client() { mariadb_client "$@"; }
cleanup() {
  local n
  if [[ -n ${OV_TEST_MYSQL_HOST:-} ]]; then
    for n in $sizes; do client -e "DROP DATABASE IF EXISTS ovsearch_$$_$n" || true; done
  fi
  if [[ -n $SVC ]]; then
    bash "$ROOT/scripts/services.sh" stop "$SVC" >/dev/null 2>&1 || true
    rm -rf "$SVC"
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

if [[ -z ${OV_TEST_MYSQL_HOST:-} ]]; then
  SVC="$(mktemp -d /tmp/ov-bench-svc.XXXXXX)"
  # A buffer pool that holds the largest user's items, as a server holding a million of them
  # would be given: the tests' 64 MiB would time the disk, not the search.
  OV_INNODB_BUFFER_POOL="${OV_INNODB_BUFFER_POOL:-1G}" \
    bash "$ROOT/scripts/services.sh" start --no-s3 --no-smtp "$SVC" >/dev/null
  # shellcheck disable=SC1091
  source "$SVC/env.sh"
fi

# The statements of FindByName with the values inlined.
COLS="file_cache.id, file_cache.owner, file_cache.parent, file_cache.storage, file_cache.path,
file_cache.name, file_cache.displayname, file_cache.size, file_cache.type, file_cache.is_folder,
file_cache.shared, file_cache.created, file_cache.modified, file_cache.trash"
OWN="SELECT $COLS FROM file_cache WHERE file_cache.owner = 'searcher' AND
file_cache.displayname LIKE '%report%' AND file_cache.type <> 'cloud#drive'"
SHARED="SELECT DISTINCT $COLS, file_share.expiration, file_share.allow_reshare,
file_share.allow_edit, file_share.allow_edit_meta FROM file_cache JOIN file_share ON
file_cache.id = file_share.file_id WHERE file_share.share_with = 'searcher' AND
file_cache.name LIKE '%report%' AND (file_share.expiration = '' OR file_share.expiration >
'$(date +%F)')"
echo "$OWN; $SHARED;" | tr '\n' ' ' > "$WORK/search.sql"
echo >> "$WORK/search.sql"

iterations_for() {
  if [[ -n "${ITERATIONS:-}" ]]; then echo "$ITERATIONS"; return; fi
  local k=$((2000000 / $1))
  echo $((k < 5 ? 5 : (k > 200 ? 200 : k)))
}

# The p50 in µs of a list of milliseconds.
p50_us() { sort -g | awk '{ v[NR] = $1 } END { printf "%d", v[int((NR + 1) / 2)] * 1000 }'; }

for n in $sizes; do
  "$BIN" "$ROOT/migrations" "ovsearch_$$_$n" seed "$n" > /dev/null
done

echo "name search over 1 user: $rounds interleaved rounds, $(nproc) cores"
declare -A ratios store_p50 answer_p50 added_kib rows_of
for r in $(seq 1 "$rounds"); do
  for n in $sizes; do
    k="$(iterations_for "$n")"
    searched="ovsearch_$$_$n"
    sql() { client -N -B "$searched"; }  # for sql_times, whose own n is the count of runs
    base="$(sql_times "$WORK/search.sql" "$k" | p50_us)"
    "$BIN" "$ROOT/migrations" "ovsearch_$$_$n" time "$k" > "$WORK/ours"
    read -r _ ours _ < <(grep '^ours ' "$WORK/ours")
    read -r _ whole _ < <(grep '^answer ' "$WORK/ours")
    rows_of[$n]="$(awk '/^rows / { print $2 }' "$WORK/ours")"
    added_kib[$n]+="$(awk '/^added / { print $2 }' "$WORK/ours") "
    ratios[$n]+="$(ratio "$ours" "$base") "
    store_p50[$n]+="$ours "
    answer_p50[$n]+="$whole "
    printf 'round %s, %7s items (%3s searches): orvalis p50 %9s us   bare SQL p50 %9s us   ratio %s\n' \
      "$r" "$n" "$k" "$ours" "$base" "$(ratio "$ours" "$base")"
  done
done

# min, median and max of a list of numbers
mmm() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%s %s %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

echo
printf '%8s %7s %22s %10s %12s %14s %11s %12s\n' items found "ratio min/median/max" "p50 us" \
  "us/found" "+answer us/f" "added KiB" "bytes/found"
first_n="" first_t="" first_m=""
for n in $sizes; do
  read -r rmin rmed rmax <<< "$(echo "${ratios[$n]}" | mmm)"
  read -r _ smed _ <<< "$(echo "${store_p50[$n]}" | mmm)"
  read -r _ amed _ <<< "$(echo "${answer_p50[$n]}" | mmm)"
  read -r _ kmed _ <<< "$(echo "${added_kib[$n]}" | mmm)"
  found="${rows_of[$n]}"
  per_t="$(awk -v t="$smed" -v n="$found" 'BEGIN { printf "%.3f", t / n }')"
  per_a="$(awk -v t="$amed" -v n="$found" 'BEGIN { printf "%.3f", t / n }')"
  per_m="$(awk -v a="$kmed" -v n="$found" 'BEGIN { printf "%.1f", a * 1024 / n }')"
  printf '%8s %7s %22s %10s %12s %14s %11s %12s\n' "$n" "$found" "$rmin / $rmed / $rmax" \
    "$smed" "$per_t" "$per_a" "$kmed" "$per_m"
  [[ -z "$first_n" ]] && first_n="$n" first_t="$per_t" first_m="$per_m"
  last_n="$n" last_t="$per_t" last_m="$per_m"
done
echo "goal: ratio <= 1.2 at 1 000 000 items"
printf 'growth %s -> %s items: time per found item x%s, memory per found item x%s (goal <= 1.5)\n' \
  "$first_n" "$last_n" "$(ratio "$last_t" "$first_t")" "$(ratio "$last_m" "$first_m")"
