#!/usr/bin/env bash
# Downloading one 1 GiB file over HTTPS, signed in, from a real `orvalis start --cert --key`
# beside nginx serving the very same bytes over HTTPS on the same throwaway self-signed
# certificate (made here with openssl; curl -k, loopback only). Under TLS neither side can use
# sendfile without kernel TLS, so both read the file and encrypt it in user space. Rounds
# interleave the two; prints every round, min/median/max of the ratio and the server's peak
# resident memory while it served.
#
#   bench/https_download_bench.sh [build-dir]   (default: build/ beside this script's parent)
#   SIZE_MIB=1024 ROUNDS=5 to change the file size or the number of rounds.
#
# Uses the MariaDB and Redis named by OV_TEST_MYSQL_* and OV_TEST_REDIS_ADDR when set (a
# database of its own, dropped at the end); otherwise starts the throwaway services and stops
# them afterwards. Needs nginx, curl, jq, openssl and the mariadb client.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
SIZE_MIB="${SIZE_MIB:-1024}"
ROUNDS="${ROUNDS:-5}"
BIN="$BUILD/orvalis"
NGINX="${NGINX:-/usr/sbin/nginx}"
PART_MIB=64

require_tools https_download_bench "$BIN" "$NGINX" curl jq openssl mariadb

WORK="$(mktemp -d /tmp/ov-https-bench.XXXXXX)"
SVC=""
DB="ov_https_bench_$$"
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [[ -n ${OV_TEST_MYSQL_HOST:-} ]] && mariadb_client -e "DROP DATABASE IF EXISTS $DB" 2>/dev/null || true
  if [[ -n $SVC ]]; then
    bash "$ROOT/scripts/services.sh" stop "$SVC" >/dev/null 2>&1 || true
    rm -rf "$SVC"
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

if [[ -z ${OV_TEST_MYSQL_HOST:-} || -z ${OV_TEST_REDIS_ADDR:-} ]]; then
  SVC="$(mktemp -d /tmp/ov-bench-svc.XXXXXX)"
  bash "$ROOT/scripts/services.sh" start --no-s3 --no-smtp "$SVC" >/dev/null
  # shellcheck disable=SC1091
  source "$SVC/env.sh"
fi

# --- the certificate, both servers -------------------------------------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
chmod 644 "$WORK/key.pem" "$WORK/cert.pem"  # nginx workers may run as another user

bench_server_dir "$WORK" "$ROOT" "$BIN" "$DB"
PORT="$(free_port)"
(cd "$WORK/srv" && exec "$BIN" start --port "$PORT" --cert "$WORK/cert.pem" \
  --key "$WORK/key.pem" > "$WORK/server.log" 2>&1) &
server_pid=$!
wait_for_port "$PORT"
BASE="https://127.0.0.1:$PORT"
curl -skf -c "$WORK/cookies" -H 'Content-Type: application/json' \
  -d "$(jq -n --arg p "$PASSWORD" '{Email: "bench@example.org", Password: $p}')" \
  "$BASE/api/auth/login" > /dev/null
CSRF="$(awk '$6 == "OVCSRF" {print $7}' "$WORK/cookies")"
COOKIE="OVAUTH=$(awk '$6 == "OVAUTH" {print $7}' "$WORK/cookies")"

mkdir -p "$WORK/www" "$WORK/parts"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom > "$WORK/www/big.bin"
chmod 644 "$WORK/www/big.bin"
FULL="$(stat -c %s "$WORK/www/big.bin")"

# The file goes in through the chunked upload route, untimed.
ROOT_ID="$(curl -skf -H "Cookie: $COOKIE" "$BASE/api/files/get-drive" | jq -r '.[0].id')"
upload() {  # upload QUERY CURL-ARGS...
  local query=$1
  shift
  curl -skf -H "Cookie: $COOKIE" -H "X-CSRF-TOKEN: $CSRF" "$@" "$BASE/api/files/upload$query"
}
ID="$(upload "?action=start" -F "path=$ROOT_ID" -F name=big.bin \
  -F type=application/octet-stream | jq -r .)"
split -b "${PART_MIB}M" -d -a 3 "$WORK/www/big.bin" "$WORK/parts/p"
for part in "$WORK"/parts/p*; do
  upload "?id=$ID" -F "path=$ROOT_ID" -F "part=-part-${part##*/p}" -F "full_size=$FULL" \
    -F "file=@$part;filename=blob" > /dev/null
done
rm -rf "$WORK/parts"
upload "?action=finish" -F "path=$ROOT_ID" -F "id=$ID" -F "full_size=$FULL" \
  -F "file=@/dev/null" > /dev/null
if ! cmp -s "$WORK/www/big.bin" "$WORK/node/$ID"; then
  echo "https_download_bench: the node holds other bytes" >&2
  exit 1
fi

NPORT="$(free_port)"
nginx_baseline_conf "$WORK" nginx "  server {
    listen 127.0.0.1:$NPORT ssl;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    root $WORK/www;
  }" > "$WORK/nginx.conf"
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf" &
nginx_pid=$!
wait_for_port "$NPORT"
cat "$WORK/www/big.bin" "$WORK/node/$ID" > /dev/null  # both read from the page cache

# MiB/s of one GET (extra arguments go to curl); the answer must be a 200 of the whole file.
rate() {
  local url="$1" out code size speed
  shift
  out="$(curl -sk -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$@" "$url")"
  read -r code size speed <<< "$out"
  if [[ $code != 200 || $size != "$FULL" ]]; then
    echo "https_download_bench: GET $url answered $code with $size bytes" >&2
    exit 1
  fi
  awk -v b="$speed" 'BEGIN { printf "%.1f", b / 1048576 }'
}
spread() { sort -g | awk '{v[NR] = $1} END {printf "%.2f / %.2f / %.2f", v[1], v[int((NR + 1) / 2)], v[NR]}'; }

rate "https://127.0.0.1:$NPORT/big.bin" > /dev/null  # warm-up of each
rate "$BASE/api/files/download/$ID" -H "Cookie: $COOKIE" > /dev/null
echo 5 > "/proc/$server_pid/clear_refs"  # VmHWM from here on
echo "GET of a $SIZE_MIB MiB file over HTTPS on loopback, $(nproc) cores, $ROUNDS rounds"
printf '%-6s %12s %12s %7s\n' round "nginx MiB/s" "ours MiB/s" ratio
ratios=()
for ((round = 1; round <= ROUNDS; round++)); do
  n="$(rate "https://127.0.0.1:$NPORT/big.bin")"
  o="$(rate "$BASE/api/files/download/$ID" -H "Cookie: $COOKIE")"
  ratios+=("$(ratio "$o" "$n")")
  printf '%-6s %12s %12s %7s\n' "$round" "$n" "$o" "${ratios[-1]}"
done
echo
printf '%-52s %s  (goal >= 0.90)\n' "HTTPS download vs nginx over HTTPS (min/median/max)" \
  "$(printf '%s\n' "${ratios[@]}" | spread)"
printf '%-52s %s MiB\n' "orvalis peak RSS while serving" \
  "$(awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$server_pid/status")"
