#!/usr/bin/env bash
# Moves a folder of 100 files (1 GiB in all by default) from a local storage node to an S3 node
# (radosgw) through POST /api/files/move of a real `orvalis start`, and beside it uploads the same
# files to the same radosgw with signed curl PUTs on one connection. Prints both times, the
# ratio orvalis/curl (below 1.0: orvalis is faster) and the server's peak resident memory during
# the move, which stays flat: every file is streamed from node to node, never held whole.
#
#   bench/move_bench.sh [BUILD_DIR] [SIZE_MIB] [FILES]
#
# Uses the MariaDB, Redis and S3 named by OV_TEST_MYSQL_*, OV_TEST_REDIS_ADDR and OV_TEST_S3_*
# when set (a database and a bucket of its own, removed at the end); otherwise starts the
# throwaway services and stops them afterwards. Everything else lives in a temporary directory,
# removed at the end (kept with KEEP=1).
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
SIZE_MIB="${2:-1024}"
FILES="${3:-100}"
BIN="$BUILD/orvalis"

require_tools move_bench "$BIN" curl jq mariadb

WORK="$(mktemp -d /tmp/ov-move-bench.XXXXXX)"
SVC=""
DB="ov_move_bench_$$"
BUCKET="ov-move-bench-$$"
server_pid=""
sql() { mariadb_client -e "$1"; }
# A signed request to the S3 server; the keys go through a config file, not the command line.
s3() { curl -s --aws-sigv4 "aws:amz:us-east-1:s3" -K "$WORK/s3.curlrc" \
  -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"; }
remove_bucket() {
  local key
  while read -r key; do
    [[ -n $key ]] && s3 -o /dev/null -X DELETE "$S3URL/$BUCKET/$key"
  done < <(s3 "$S3URL/$BUCKET?list-type=2&max-keys=1000" | grep -o '<Key>[^<]*</Key>' |
    sed 's/<Key>\(.*\)<\/Key>/\1/')
  s3 -o /dev/null -X DELETE "$S3URL/$BUCKET"
}
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -n ${OV_TEST_MYSQL_HOST:-} ]] && sql "DROP DATABASE IF EXISTS $DB" 2>/dev/null || true
  [[ -f $WORK/s3.curlrc ]] && remove_bucket 2>/dev/null || true
  if [[ -n $SVC ]]; then
    bash "$ROOT/scripts/services.sh" stop "$SVC" >/dev/null 2>&1 || true
    rm -rf "$SVC"
  fi
  [[ -n ${KEEP:-} ]] || rm -rf "$WORK"
}
trap cleanup EXIT

if [[ -z ${OV_TEST_MYSQL_HOST:-} || -z ${OV_TEST_REDIS_ADDR:-} || -z ${OV_TEST_S3_ENDPOINT:-} ]]; then
  SVC="$(mktemp -d /tmp/ov-bench-svc.XXXXXX)"
  bash "$ROOT/scripts/services.sh" start --no-smtp "$SVC" >/dev/null
  # shellcheck disable=SC1091
  source "$SVC/env.sh"
fi
S3URL="http://$OV_TEST_S3_ENDPOINT"
(umask 077 && printf 'user = "%s:%s"\n' "$OV_TEST_S3_ACCESS_KEY" "$OV_TEST_S3_SECRET_KEY" \
  > "$WORK/s3.curlrc")
[[ "$(s3 -o /dev/null -w '%{http_code}' -X PUT "$S3URL/$BUCKET")" == 200 ]] ||
  { echo "move_bench: cannot create the bucket" >&2; exit 1; }

# --- the server: a local node and an S3 node ---------------------------------------------------
bench_server_dir "$WORK" "$ROOT" "$BIN" "$DB"
bench_admin "$WORK" "$BIN" storage create s3 --path bench --name bench-s3 \
  --endpoint "$OV_TEST_S3_ENDPOINT" --accesskey "$OV_TEST_S3_ACCESS_KEY" \
  --secretkey "$OV_TEST_S3_SECRET_KEY" --ssl=false --bucket "$BUCKET"
S3_NODE="$(jq -r '.[] | select(.Type == "s3") | .ID' "$WORK/srv/config/storage.json")"
bench_server_start "$WORK" "$BIN"
api() { curl -sf -H "Cookie: $COOKIE" -H "X-CSRF-TOKEN: $CSRF" "$@"; }
DRIVES="$(api "$BASE/api/files/get-drive")"
LOCAL_ROOT="$(jq -r --arg s "$S3_NODE" '.[] | select(.storage != $s) | .id' <<< "$DRIVES")"
S3_ROOT="$(jq -r --arg s "$S3_NODE" '.[] | select(.storage == $s) | .id' <<< "$DRIVES")"
folder() {  # folder NAME PARENT: the new folder's ID
  api -H 'Content-Type: application/json' \
    -d "$(jq -n --arg n "$1" --arg p "$2" '{Name: $n, Id: $p}')" \
    "$BASE/api/files/create-folder" | jq -r .id
}
SRC="$(folder src "$LOCAL_ROOT")"
DST="$(folder dst "$S3_ROOT")"

# --- the files, uploaded into the local folder (not timed) ---------------------------------------
FILE_BYTES=$((SIZE_MIB * 1024 * 1024 / FILES))
mkdir "$WORK/files"
ids=()
for i in $(seq 1 "$FILES"); do
  f="$WORK/files/f$i"
  head -c "$FILE_BYTES" /dev/urandom > "$f"
  id="$(api -F "path=$SRC" -F "name=f$i.bin" -F type=application/octet-stream \
    "$BASE/api/files/upload?action=start" | jq -r .)"
  api -o /dev/null -F "path=$SRC" -F "id=$id" -F part=-p0 -F "full_size=$FILE_BYTES" \
    -F "file=@$f" "$BASE/api/files/upload"
  api -o /dev/null -F "path=$SRC" -F "id=$id" -F "full_size=$FILE_BYTES" -F "file=@/dev/null" \
    "$BASE/api/files/upload?action=finish"
  ids+=("$id")
done
sync

# --- baseline: the same files to radosgw with signed curl PUTs on one connection ---------------
args=()
for i in $(seq 1 "$FILES"); do
  ((i > 1)) && args+=(--next --aws-sigv4 "aws:amz:us-east-1:s3" -K "$WORK/s3.curlrc" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")
  args+=(-o /dev/null -w '%{http_code}\n' -T "$WORK/files/f$i" "$S3URL/$BUCKET/baseline/f$i")
done
t0="$(now)"
s3 "${args[@]}" > "$WORK/baseline.log"
t1="$(now)"
curl_s="$(echo "$t1 - $t0" | bc -l)"
if grep -qv '^200$' "$WORK/baseline.log"; then
  echo "move_bench: a baseline PUT failed" >&2
  exit 1
fi
for i in $(seq 1 "$FILES"); do s3 -o /dev/null -X DELETE "$S3URL/$BUCKET/baseline/f$i"; done

# --- orvalis: one move request ----------------------------------------------------------------
echo 5 > "/proc/$server_pid/clear_refs"  # the peak from here on, not the uploads' one
t0="$(now)"
answer="$(api -H 'Content-Type: application/json' \
  -d "$(jq -n --arg s "$SRC" --arg d "$DST" '{ID: [$s], Path: $d}')" "$BASE/api/files/move")"
t1="$(now)"
ours_s="$(echo "$t1 - $t0" | bc -l)"
peak_kib="$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")"
[[ $answer == '"Files moved"' ]] || { echo "move_bench: move answered $answer" >&2; exit 1; }

# Every file arrived whole on the S3 node and left the local one.
for i in $(seq 1 "$FILES"); do
  id="${ids[$((i - 1))]}"
  if [[ -e $WORK/node/$id ]]; then
    echo "move_bench: f$i is still on the local node" >&2
    exit 1
  fi
  if ! api -L "$BASE/api/files/download/$id" | cmp -s - "$WORK/files/f$i"; then
    echo "move_bench: f$i arrived with other bytes" >&2
    exit 1
  fi
done

printf 'move of a folder of %d files (%d MiB), local node to S3 node (radosgw), %d cores\n' \
  "$FILES" "$SIZE_MIB" "$(nproc)"
printf '%-44s %8.2f s\n' "curl, signed PUTs of the files (baseline)" "$curl_s"
printf '%-44s %8.2f s  ratio %s\n' "orvalis, POST /api/files/move" "$ours_s" \
  "$(ratio "$ours_s" "$curl_s")"
printf '%-44s %8.1f MiB\n' "orvalis peak resident memory during the move" \
  "$(echo "$peak_kib / 1024" | bc -l)"
