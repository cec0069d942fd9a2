#!/usr/bin/env bash
# Checks what a self-hoster installs: scripts/install.sh into a temporary prefix, the unit it
# writes passes systemd-analyze verify, the nginx site sample passes nginx -t, and the
# installed server starts from its working
# directory, answers a protected route with 401 on the address given to --bind and nowhere
# else, and stops on SIGTERM.
#
#   scripts/check-deploy.sh [BUILD_DIR]   (default build-release)
# Uses the MariaDB and Redis named by the OV_TEST_* variables (scripts/services.sh) when they
# are set, else starts its own and stops them again.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
build=$(realpath "${1:-build-release}")

work=$(mktemp -d "${TMPDIR:-/tmp}/orvalis-deploy.XXXXXX")
own_services=""
server_pid=""
cleanup() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then kill -KILL "$server_pid" || true; fi
  if [[ -n $own_services ]]; then bash "$ROOT/scripts/services.sh" stop "$own_services" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check-deploy: $*" >&2; exit 1; }

command -v systemd-analyze >/dev/null ||
  { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends systemd; }

echo "== install into $work"
prefix=$work/prefix
workdir=$work/var/lib/orvalis
bash scripts/install.sh --build "$build" "$prefix" "$workdir"
for path in bin/orvalis lib/systemd/system/orvalis.service; do
  [[ -e $prefix/$path ]] || fail "the install left no $path"
done
for dir in migrations templates frontend/dist config data logs; do
  [[ -d $workdir/$dir ]] || fail "the install left no $dir/ in the working directory"
done
[[ -e $workdir/migrations/000001_users.up.sql ]] || fail "the migrations were not installed"

echo "== systemd-analyze verify"
unit=$prefix/lib/systemd/system/orvalis.service
grep -q "^ExecStart=$prefix/bin/orvalis start$" "$unit" || fail "the unit does not start the installed binary"
grep -q "^WorkingDirectory=$workdir$" "$unit" || fail "the unit does not run in the working directory"
# verify checks the unit file alone (it needs no running systemd); a user that does not exist
# on this machine is not its concern. Any warning about the unit's own lines fails the check.
verify_out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$unit" 2>&1) ||
  fail "systemd-analyze verify failed: $verify_out"
if grep -F "orvalis.service" <<<"$verify_out" | grep -v "^$" >/dev/null; then
  fail "systemd-analyze verify warned: $verify_out"
fi

echo "== nginx site sample"
if command -v nginx >/dev/null && command -v openssl >/dev/null; then
  ngx=$work/nginx
  mkdir -p "$ngx/tmp"
  openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 \
    -keyout "$ngx/key.pem" -out "$ngx/cert.pem" 2>/dev/null
  sed -e "s|/etc/letsencrypt/live/files.example.org/fullchain.pem|$ngx/cert.pem|" \
      -e "s|/etc/letsencrypt/live/files.example.org/privkey.pem|$ngx/key.pem|" \
      deploy/nginx-orvalis.conf >"$ngx/site.conf"
  cat >"$ngx/nginx.conf" <<NGINX
pid $ngx/nginx.pid;
error_log $ngx/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $ngx/tmp;
  proxy_temp_path $ngx/tmp;
  include $ngx/site.conf;
}
NGINX
  nginx -t -q -c "$ngx/nginx.conf" -p "$ngx" || fail "deploy/nginx-orvalis.conf does not pass nginx -t"
else
  echo "(no nginx here: the site sample is not checked)"
fi

echo "== the installed server"
if [[ -z ${OV_TEST_MYSQL_HOST:-} ]]; then
  own_services=$work/services
  bash scripts/services.sh start --no-s3 --no-smtp "$own_services" >/dev/null
  # shellcheck source=/dev/null
  source "$own_services/env.sh"
fi
db="ovdeploy_$$_$RANDOM"
mariadb --protocol=tcp -h "$OV_TEST_MYSQL_HOST" -P "$OV_TEST_MYSQL_PORT" -u "$OV_TEST_MYSQL_USER" \
  -p"$OV_TEST_MYSQL_PASSWORD" -e "CREATE DATABASE $db"
drop_db() {
  mariadb --protocol=tcp -h "$OV_TEST_MYSQL_HOST" -P "$OV_TEST_MYSQL_PORT" -u "$OV_TEST_MYSQL_USER" \
    -p"$OV_TEST_MYSQL_PASSWORD" -e "DROP DATABASE IF EXISTS $db" || true
}
trap 'drop_db; cleanup' EXIT
cat >"$workdir/config/config.json" <<JSON
{"SqlSettings":{"DriverName":"mysql",
 "DataSource":"$OV_TEST_MYSQL_USER:$OV_TEST_MYSQL_PASSWORD@tcp($OV_TEST_MYSQL_HOST:$OV_TEST_MYSQL_PORT)/$db"},
 "RedisSettings":{"Address":"$OV_TEST_REDIS_ADDR"}}
JSON
# A port below the kernel's ephemeral range that nothing listens on, on either address.
port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 12000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null &&
     ! (exec 3<>"/dev/tcp/127.0.0.2/$candidate") 2>/dev/null; then
    port=$candidate
    break
  fi
done
[[ -n $port ]] || fail "found no free port"
(cd "$workdir" && exec "$prefix/bin/orvalis" start --port "$port" --bind 127.0.0.2 \
  >"$work/server.out" 2>&1) &
server_pid=$!
status=""
for _ in $(seq 1 120); do
  status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.2:$port/api/auth/session" || true)
  [[ $status == 401 ]] && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended: $(tail -n 20 "$work/server.out")"
  sleep 0.5
done
[[ $status == 401 ]] || fail "GET /api/auth/session answered ${status:-nothing}, not 401: $(tail -n 20 "$work/server.out")"
# Bound to 127.0.0.2 alone: the same port on 127.0.0.1 is closed.
if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/api/auth/session"; then
  fail "the server answers on 127.0.0.1 though it was bound to 127.0.0.2"
fi
[[ -s $workdir/logs/orvalis.log ]] || fail "the server wrote no logs/orvalis.log in its working directory"
kill -TERM "$server_pid"
for _ in $(seq 1 60); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.5
done
kill -0 "$server_pid" 2>/dev/null && fail "the server did not stop on SIGTERM"
server_pid=""
echo "== deploy checks passed"
