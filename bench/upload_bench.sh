#!/usr/bin/env bash
# Uploads one file (1 GiB by default) through the chunked upload route of a real `orvalis start`
# on a local storage node, in parts of 10 MiB, start and finish included: once over one
# connection, and once with 4 parts in flight on 4 connections. Beside each round it sends the
# same file with one raw curl PUT to nginx (WebDAV PUT, written to disk). The rounds interleave
# the three, each after a sync, with nginx first in odd rounds and orvalis first in even ones;
# it prints min/median/max of each throughput ratio (nginx time / orvalis time: above 1.0
# orvalis is faster) beside its goal, the memory the server added while uploading, and its peak.
#
#   bench/upload_bench.sh [BUILD_DIR] [SIZE_MIB] [PART_MIB] [ROUNDS]
#
# Uses the MariaDB and Redis named by OV_TEST_MYSQL_* and OV_TEST_REDIS_ADDR when set (a
# database of its own, dropped at the end); otherwise starts the throwaway services and stops
# them afterwards. Everything else lives in a temporary directory, removed at the end (kept with
# KEEP=1). TRACE=1 also prints the time of each part request and the server's CPU time.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
SIZE_MIB="${2:-1024}"
PART_MIB="${3:-10}"
ROUNDS="${4:-4}"
BIN="$BUILD/orvalis"
NGINX="${NGINX:-/usr/sbin/nginx}"

require_tools upload_bench "$BIN" "$NGINX" curl jq mariadb

WORK="$(mktemp -d /tmp/ov-upload-bench.XXXXXX)"
SVC=""
DB="ov_upload_bench_$$"
server_pid=""
nginx_pid=""
sql() { mariadb_client -e "$1"; }
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [[ -n ${OV_TEST_MYSQL_HOST:-} ]] && sql "DROP DATABASE IF EXISTS $DB" 2>/dev/null || true
  if [[ -n $SVC ]]; then
    bash "$ROOT/scripts/services.sh" stop "$SVC" >/dev/null 2>&1 || true
    rm -rf "$SVC"
  fi
  [[ -n ${KEEP:-} ]] || rm -rf "$WORK"
}
trap cleanup EXIT

if [[ -z ${OV_TEST_MYSQL_HOST:-} || -z ${OV_TEST_REDIS_ADDR:-} ]]; then
  SVC="$(mktemp -d /tmp/ov-bench-svc.XXXXXX)"
  bash "$ROOT/scripts/services.sh" start --no-s3 --no-smtp "$SVC" >/dev/null
  # shellcheck disable=SC1091
  source "$SVC/env.sh"
fi

# --- the server --------------------------------------------------------------------------------
bench_server_dir "$WORK" "$ROOT" "$BIN" "$DB"
mkdir -p "$WORK/www"
bench_server_start "$WORK" "$BIN"
ROOT_ID="$(curl -sf -H "Cookie: $COOKIE" "$BASE/api/files/get-drive" | jq -r '.[0].id')"
[[ -n $ROOT_ID && $ROOT_ID != null ]] || { echo "upload_bench: no drive root" >&2; exit 1; }

# --- the file and its parts --------------------------------------------------------------------
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom > "$WORK/blob"
FULL="$(stat -c %s "$WORK/blob")"
chmod 644 "$WORK/blob"

# --- nginx: one PUT of the whole file ----------------------------------------------------------
NPORT="$(free_port)"
NGINX_BODY_TEMP="$WORK/www/.body" nginx_baseline_conf "$WORK" nginx "  client_max_body_size 0;
  server {
    listen 127.0.0.1:$NPORT;
    root $WORK/www;
    location / { dav_methods PUT; }
  }" > "$WORK/nginx.conf"
chmod 777 "$WORK/www"  # the workers run as another user and write the file here
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf" &
nginx_pid=$!
wait_for_port "$NPORT"

nginx_round() {
  local t0 t1
  t0="$(now)"
  curl -sf -T "$WORK/blob" "http://127.0.0.1:$NPORT/blob" > /dev/null
  t1="$(now)"
  if ! cmp -s "$WORK/blob" "$WORK/www/blob"; then
    echo "upload_bench: nginx stored other bytes" >&2
    exit 1
  fi
  rm -f "$WORK/www/blob"
  echo "$t1 - $t0" | bc -l
}

# --- orvalis: start, the parts, finish ---------------------------------------------------------
# The parts go through curl on keep-alive connections (--next), as a browser sends them, so
# that client start-up does not count.
request() {  # request QUERY FIELDS... : the options of one multipart POST to the upload route
  local query=$1
  shift
  printf '%s\0' -s -H "Cookie: $COOKIE" -H "X-CSRF-TOKEN: $CSRF" "$@" \
    "$BASE/api/files/upload$query"
}
# Each part's request body is built here, before anything is timed: the multipart form a browser
# sends (its fields, then the part's bytes), so that curl sends it as fast as it sends the PUT
# to nginx. curl's own form encoder (-F) sends a quarter slower than its -T on this loopback,
# which would measure curl rather than the server. The upload's ID, known only once it starts,
# goes in the query, which the route reads before the form.
BOUNDARY="ovbench$$boundary"
mkdir "$WORK/bodies"
part_bytes=$((PART_MIB * 1024 * 1024))
for ((i = 0; i * part_bytes < FULL; i++)); do
  body="$WORK/bodies/$(printf 'b%03d' "$i")"
  {
    for field in "path=$ROOT_ID" "part=$(printf -- '-part-%03d' "$i")" "full_size=$FULL"; do
      printf -- '--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' \
        "$BOUNDARY" "${field%%=*}" "${field#*=}"
    done
    printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="blob"\r\n' "$BOUNDARY"
    printf 'Content-Type: application/octet-stream\r\n\r\n'
    dd if="$WORK/blob" bs="$part_bytes" skip="$i" count=1 status=none
    printf -- '\r\n--%s--\r\n' "$BOUNDARY"
  } > "$body"
done
sync
# The options of one curl that sends the parts numbered K, K+STEP, ... of upload ID.
part_args() {  # part_args ID K STEP
  local id=$1 k=$2 step=$3 i=0 first=1 body
  for body in "$WORK"/bodies/b*; do
    if (( i % step == k )); then
      ((first)) || printf '%s\0' --next
      first=0
      printf '%s\0' -s -H "Cookie: $COOKIE" -H "X-CSRF-TOKEN: $CSRF" -X POST -T "$body" \
        -H "Content-Type: multipart/form-data; boundary=$BOUNDARY" -o /dev/null \
        -w "part $i: %{http_code} %{time_total} s\n" "$BASE/api/files/upload?id=$id"
    fi
    i=$((i + 1))
  done
}
# Starts an upload, sends its parts on CONNS connections at once, finishes it; the seconds.
ours_round() {  # ours_round CONNS
  local conns=$1 t0 t1 id k pids=()
  : > "$WORK/requests.log"
  t0="$(now)"
  id="$(request "?action=start" -F "path=$ROOT_ID" -F name=blob.bin \
    -F type=application/octet-stream | xargs -0 curl -f | jq -r .)"
  for ((k = 0; k < conns; k++)); do
    part_args "$id" "$k" "$conns" | xargs -0 curl >> "$WORK/requests.log" &
    pids+=("$!")
  done
  wait "${pids[@]}"
  request "?action=finish" -F "path=$ROOT_ID" -F "id=$id" -F "full_size=$FULL" \
    -F "file=@/dev/null" -o "$WORK/finish.json" -w "finish: %{http_code} %{time_total} s\n" |
    xargs -0 curl >> "$WORK/requests.log"
  t1="$(now)"
  if grep -qv ' 200 ' "$WORK/requests.log" || [[ $(grep -c '^part' "$WORK/requests.log") != "$NPARTS" ]]; then
    echo "upload_bench: a request failed:" >&2
    grep -v ' 200 ' "$WORK/requests.log" >&2
    exit 1
  fi
  if ! cmp -s "$WORK/blob" "$WORK/node/$id"; then
    echo "upload_bench: the node holds other bytes" >&2
    exit 1
  fi
  [[ -n ${TRACE:-} ]] && cat "$WORK/requests.log" >&2
  rm -f "$WORK/node/$id"
  echo "$t1 - $t0" | bc -l
}

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$server_pid/status"; }
# min median max of the numbers on standard input, two decimals.
spread() { sort -g | awk '{v[NR] = $1} END {printf "%.2f / %.2f / %.2f", v[1], v[int((NR + 1) / 2)], v[NR]}'; }

NPARTS="$(ls "$WORK/bodies" | wc -l)"
# One small upload first, so the server's pools and caches are warm before anything is measured.
ours_round 1 > /dev/null
one_ratios=() four_ratios=() added=()
# Each side starts after a sync, so none pays for the dirty pages another left; odd rounds
# send to nginx first, even ones to orvalis first, so neither always meets the disk as the
# other left it.
ours_both() {  # sets o1 and o4, and the memory the 1-connection upload added
  local base
  sync
  base="$(kib VmRSS)"
  echo 5 > "/proc/$server_pid/clear_refs"  # VmHWM from here on
  o1="$(ours_round 1)"
  added+=("$(( $(kib VmHWM) - base ))")
  sync
  o4="$(ours_round 4)"
}
for ((round = 1; round <= ROUNDS; round++)); do
  if ((round % 2)); then
    sync
    n="$(nginx_round)"
    ours_both
    first=nginx
  else
    ours_both
    sync
    n="$(nginx_round)"
    first=orvalis
  fi
  one_ratios+=("$(ratio "$n" "$o1")")
  four_ratios+=("$(ratio "$n" "$o4")")
  printf 'round %d (%s first): nginx %.2f s, orvalis 1 connection %.2f s, 4 connections %.2f s\n' \
    "$round" "$first" "$n" "$o1" "$o4"
done
peak_kib="$(kib VmHWM)"
if [[ -n ${TRACE:-} ]]; then
  awk '{print "server cpu: user " $14 / 100 " s, sys " $15 / 100 " s"}' "/proc/$server_pid/stat"
fi

printf 'upload of %d MiB, %d parts of %d MiB, local node, %d cores, %d rounds\n' "$SIZE_MIB" \
  "$NPARTS" "$PART_MIB" "$(nproc)" "$ROUNDS"
# The goals hold for every round, so the min is what meets them or not.
printf '%-58s %s (goal: >= 1.00 in every round)\n' \
  "throughput vs nginx, 1 connection, min/median/max" \
  "$(printf '%s\n' "${one_ratios[@]}" | spread)"
printf '%-58s %s (goal: >= 1.00 in every round)\n' "throughput vs nginx, 4 parts on 4 connections" \
  "$(printf '%s\n' "${four_ratios[@]}" | spread)"
printf '%-58s %s MiB (goal <= +10)\n' "memory added while uploading (1 connection)" \
  "$(printf '%s\n' "${added[@]}" | awk '{printf "%.1f\n", $1 / 1024}' | spread)"
printf '%-58s %.1f MiB\n' "server peak resident memory (VmHWM, last round's start on)" \
  "$(echo "$peak_kib / 1024" | bc -l)"
