#!/usr/bin/env bash
# Name search over a user with 100 000 own items and 10 000 shared ones: the store's search
# (p50 and p99 of both queries with every row read into records) beside the same two SQL
# statements run by the mariadb client in one session, timed by the server's profiling, and
# the ratio ours/baseline.
#
#   bench/search_bench.sh [BUILD_DIR] [ITERATIONS]
#
# Uses the MariaDB named by OV_TEST_MYSQL_* when set; otherwise starts the throwaway services
# under a temporary directory and stops them afterwards.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
ITERATIONS="${2:-200}"
BIN="$BUILD/bench/search_bench"
# shellcheck disable=SC1091
source "$ROOT/bench/lib.sh"

if [[ ! -x $BIN ]]; then
  echo "search_bench: build it first: cmake --build $BUILD --target search_bench" >&2
  exit 1
fi

SVC=""
DB="ovsearch_$$"
client() { mariadb_client "$@"; }
cleanup() {
  if [[ -n ${OV_TEST_MYSQL_HOST:-} ]]; then client -e "DROP DATABASE IF EXISTS $DB" || true; fi
  if [[ -n $SVC ]]; then
    bash "$ROOT/scripts/services.sh" stop "$SVC" >/dev/null 2>&1 || true
    rm -rf "$SVC"
  fi
}
trap cleanup EXIT

if [[ -z ${OV_TEST_MYSQL_HOST:-} ]]; then
  SVC="$(mktemp -d /tmp/ov-bench-svc.XXXXXX)"
  bash "$ROOT/scripts/services.sh" start --no-s3 --no-smtp "$SVC" >/dev/null
  # shellcheck disable=SC1091
  source "$SVC/env.sh"
fi

ours="$("$BIN" "$ROOT/migrations" "$DB" "$ITERATIONS")"
echo "$ours" | head -1
read -r _ ours_p50 ours_p99 <<<"$(echo "$ours" | grep '^ours ')"

# The same statements with the values inlined; the server's profiling keeps the last 100, so
# 50 rounds of the two.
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
{
  echo "SET profiling_history_size = 100; SET profiling = 1;"
  for _ in $(seq 1 53); do echo "$OWN; $SHARED;"; done
  echo "SHOW PROFILES;"
} >"/tmp/ov-search-bench-$$.sql"
profiles="$(client -N -B "$DB" <"/tmp/ov-search-bench-$$.sql" | awk -F'\t' 'NF == 3 && $1 ~ /^[0-9]+$/ { print $2 }')"
rm -f "/tmp/ov-search-bench-$$.sql"
# Pairs of own + shared, the first three rounds left out as warm-up; microseconds.
read -r base_p50 base_p99 <<<"$(echo "$profiles" | tail -n 100 | awk '
  NR % 2 == 1 { own = $1; next } { pair[++n] = (own + $1) * 1e6 }
  END {
    asort(pair)
    p50 = pair[int(0.5 * (n - 1) + 1.5)]; p99 = pair[int(0.99 * (n - 1) + 1.5)]
    printf "%d %d\n", p50, p99
  }')"

echo "search (us)     p50      p99"
printf "orvalis   %8d %8d\n" "$ours_p50" "$ours_p99"
printf "mariadb   %8d %8d\n" "$base_p50" "$base_p99"
echo "ratio p50 $(ratio "$ours_p50" "$base_p50")  p99 $(ratio "$ours_p99" "$base_p99")"
