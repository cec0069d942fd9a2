#!/usr/bin/env bash
# Throwaway services for the integration tests, on loopback ports picked free, all under one directory.
#
#   scripts/services.sh start [--no-s3] [--no-smtp] DIR   MariaDB, Redis, radosgw (S3) and an SMTPS sink;
#                                                          writes DIR/env.sh (the OV_TEST_* variables)
#   scripts/services.sh stop DIR                           stops every daemon started under DIR (safe twice)
#
# OV_INNODB_BUFFER_POOL sets MariaDB's buffer pool (default 64M, enough for the tests).
# Runs as root, without systemd. Each service logs under DIR/<service>/; a service that does not come up
# has its log tail printed, and everything already started is stopped again.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SINK_DIR="$ROOT/scripts/smtp-sink"

die() { echo "services: $*" >&2; exit 1; }
say() { echo "services: $*"; }

usage() {
  echo "usage: $0 start [--no-s3] [--no-smtp] DIR | $0 stop DIR" >&2
  exit 2
}

# --- helpers -----------------------------------------------------------------------------------

# shellcheck source=scripts/proc-lib.sh
source "$ROOT/scripts/proc-lib.sh"

# record NAME PIDFILE: stop finds every daemon through this list, even after a start that failed halfway.
record() { echo "$1 $2" >>"$DIR/pids.list"; }
DAEMONS="mariadbd redis-server sink.js ceph-mon ceph-osd radosgw"

# wait_for WHAT SECONDS LOG PIDFILE COMMAND...: retry COMMAND every 0.2 s until it succeeds; fail at
# once when the process in PIDFILE (if one is named) has died, or after SECONDS, printing LOG's tail.
wait_for() {
  local what=$1 secs=$2 log=$3 pidfile=$4 i why
  why="did not come up within ${secs}s"
  shift 4
  for ((i = 0; i < secs * 5; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    if [[ -n $pidfile ]] && ! alive "$(cat "$pidfile")"; then
      why="exited"
      break
    fi
    sleep 0.2
  done
  echo "services: $what $why; last lines of $log:" >&2
  tail -n 40 "$log" >&2 2>/dev/null || true
  return 1
}

# --- MariaDB -----------------------------------------------------------------------------------

start_mysql() {
  local d="$DIR/mysql"
  mkdir -p "$d"
  free_port MYSQL_PORT
  MYSQL_USER=ovtest
  MYSQL_PASSWORD=$(rand_alnum 24)
  if ! mariadb-install-db --no-defaults --user=root --datadir="$d/data" --skip-test-db \
      --auth-root-authentication-method=socket >"$d/install.log" 2>&1; then
    tail -n 40 "$d/install.log" >&2
    die "mariadb-install-db failed"
  fi
  # Durability is traded for speed: the data is thrown away after the run.
  mariadbd --no-defaults --user=root --datadir="$d/data" --socket="$d/mysqld.sock" \
    --port="$MYSQL_PORT" --bind-address=127.0.0.1 --skip-name-resolve \
    --pid-file="$d/mysqld.pid" --log-error="$d/err.log" --skip-log-bin \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-buffer-pool-size="${OV_INNODB_BUFFER_POOL:-64M}" --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 \
    --max-connections=1000 </dev/null >"$d/stdout.log" 2>&1 &
  echo $! >"$d/launch.pid"
  record mariadbd "$d/launch.pid"
}

mysql_root() { mariadb --no-defaults --socket="$DIR/mysql/mysqld.sock" -uroot "$@"; }
mysql_tcp() {
  MYSQL_PWD="$MYSQL_PASSWORD" mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$MYSQL_PORT" \
    -u"$MYSQL_USER" "$@"
}

finish_mysql() {
  wait_for MariaDB 30 "$DIR/mysql/err.log" "$DIR/mysql/launch.pid" mysql_root -e 'select 1' || return 1
  mysql_root <<SQL
CREATE USER '$MYSQL_USER'@'127.0.0.1' IDENTIFIED BY '$MYSQL_PASSWORD';
GRANT ALL ON *.* TO '$MYSQL_USER'@'127.0.0.1' WITH GRANT OPTION;
SQL
  wait_for "MariaDB over TCP" 10 "$DIR/mysql/err.log" "$DIR/mysql/launch.pid" mysql_tcp -e 'select 1'
}

# --- Redis -------------------------------------------------------------------------------------

start_redis() {
  local d="$DIR/redis"
  mkdir -p "$d"
  free_port REDIS_PORT
  redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save '' --appendonly no --daemonize no \
    --dir "$d" --logfile "" </dev/null >"$d/redis.log" 2>&1 &
  echo $! >"$d/redis.pid"
  record redis-server "$d/redis.pid"
}

redis_ping() { [[ $(redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping 2>/dev/null) == PONG ]]; }

finish_redis() { wait_for Redis 10 "$DIR/redis/redis.log" "$DIR/redis/redis.pid" redis_ping; }

# --- Ceph radosgw (one-node memstore cluster) --------------------------------------------------

ceph_conf() {
  local c=$1 fsid=$2
  cat >"$c/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = [v2:127.0.0.1:$MON_PORT]
mon initial members = a
auth cluster required = none
auth service required = none
auth client required = none
ms bind ipv6 = false
# radosgw asks for a secure monitor session by default, which needs cephx: allow crc without auth.
ms mon client mode = crc secure
public addr = 127.0.0.1
run dir = $c/run
admin socket = $c/run/\$cluster-\$name.asok
pid file = $c/run/\$name.pid
log file = $c/log/\$name.log
crash dir = $c/crash
mon data = $c/mon-\$id
osd data = $c/osd-\$id
keyring = $c/keyring
osd objectstore = memstore
# memstore takes only what it uses; room for the 1 GiB benchmarks and their baselines
memstore device bytes = 6442450944
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
# the monitor's store is a few MiB of throwaway data: a nearly full disk (CI machines) must not stop it
mon data avail crit = 0
mon data avail warn = 0

[client.rgw]
rgw frontends = beast endpoint=127.0.0.1:$RGW_PORT
rgw data = $c/rgw
rgw enable usage log = false
# reclaim deleted objects at once, so repeated large runs do not fill the store
rgw gc obj min wait = 0
rgw gc processor period = 2
EOF
}

# Runs in the background (its output goes to DIR/ceph/setup.log) while the other services start.
setup_ceph() {
  local c="$DIR/ceph"
  export CEPH_CONF="$c/ceph.conf"
  local fsid
  fsid=$(uuidgen)
  mkdir -p "$c/run" "$c/log" "$c/crash" "$c/mon-a" "$c/osd-0" "$c/rgw"
  : >"$c/keyring"
  ceph_conf "$c" "$fsid"
  record ceph-mon "$c/run/mon.a.pid"
  record ceph-osd "$c/run/osd.0.pid"
  record radosgw "$c/run/client.rgw.pid"
  monmaptool --create --addv a "[v2:127.0.0.1:$MON_PORT]" --fsid "$fsid" "$c/monmap"
  ceph-mon --mkfs -i a --monmap "$c/monmap"
  ceph-mon -i a
  ceph --connect-timeout 30 osd create >/dev/null
  ceph-osd -i 0 --mkfs
  ceph-osd -i 0
  radosgw -n client.rgw
  echo "ceph: daemons launched"
}

start_ceph() {
  mkdir -p "$DIR/ceph"
  free_port MON_PORT
  free_port RGW_PORT
  S3_ACCESS_KEY=$(rand_alnum 20 | tr 'a-z' 'A-Z')
  S3_SECRET_KEY=$(rand_alnum 40)
  (setup_ceph) </dev/null >"$DIR/ceph/setup.log" 2>&1 &
  CEPH_SETUP_PID=$!
}

rgw_answers() { curl -s -o /dev/null -m 2 "http://127.0.0.1:$RGW_PORT/"; }

finish_ceph() {
  local c="$DIR/ceph"
  if ! wait "$CEPH_SETUP_PID"; then
    echo "services: the Ceph cluster could not be set up; last lines of $c/setup.log:" >&2
    tail -n 40 "$c/setup.log" >&2
    tail -n 20 "$c"/log/*.log >&2 2>/dev/null || true
    return 1
  fi
  wait_for radosgw 90 "$c/log/client.rgw.log" "" rgw_answers || return 1
  if ! CEPH_CONF="$c/ceph.conf" radosgw-admin user create --uid=ovtest --display-name=ovtest \
      --access-key="$S3_ACCESS_KEY" --secret-key="$S3_SECRET_KEY" >"$c/user.log" 2>&1; then
    tail -n 40 "$c/user.log" >&2
    return 1
  fi
}

# --- SMTPS sink --------------------------------------------------------------------------------

start_smtp() {
  local d="$DIR/smtp"
  mkdir -p "$d/maildir"
  free_port SMTP_PORT
  SMTP_USER=ovtest@example.org  # a mailbox: mail goes out with the login as its sender
  SMTP_PASSWORD=$(rand_alnum 24)
  if ! openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj /CN=localhost \
      -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
      -keyout "$d/key.pem" -out "$d/cert.pem" >"$d/openssl.log" 2>&1; then
    tail -n 20 "$d/openssl.log" >&2
    die "could not make the SMTP certificate"
  fi
  if [[ ! -d $SINK_DIR/node_modules/smtp-server ]]; then
    (cd "$SINK_DIR" && npm ci --no-audit --no-fund --loglevel=error) >"$d/npm.log" 2>&1 ||
      { tail -n 20 "$d/npm.log" >&2; die "npm ci failed in $SINK_DIR"; }
  fi
  SINK_PORT=$SMTP_PORT SINK_KEY="$d/key.pem" SINK_CERT="$d/cert.pem" SINK_USER=$SMTP_USER \
    SINK_PASSWORD=$SMTP_PASSWORD SINK_MAILDIR="$d/maildir" \
    node "$SINK_DIR/sink.js" </dev/null >"$d/sink.log" 2>&1 &
  echo $! >"$d/sink.pid"
  record "sink.js" "$d/sink.pid"
}

# A verified TLS handshake (certificate, name and address checked) and the greeting.
smtp_handshake() {
  local out
  # The sink refuses clients that talk before its greeting: wait a moment before QUIT.
  out=$( (sleep 0.3; printf 'QUIT\r\n') | timeout 5 openssl s_client -connect "127.0.0.1:$SMTP_PORT" \
    -servername localhost -verify_hostname localhost -verify_ip 127.0.0.1 \
    -CAfile "$DIR/smtp/cert.pem" -verify_return_error -quiet 2>/dev/null) || true
  [[ $out == *"220 "* ]]
}

finish_smtp() { wait_for "SMTP sink" 15 "$DIR/smtp/sink.log" "$DIR/smtp/sink.pid" smtp_handshake; }

# --- start / stop ------------------------------------------------------------------------------

write_env() {
  local f="$DIR/env.sh.tmp"
  {
    printf 'export %s=%q\n' OV_TEST_MYSQL_HOST 127.0.0.1 OV_TEST_MYSQL_PORT "$MYSQL_PORT" \
      OV_TEST_MYSQL_USER "$MYSQL_USER" OV_TEST_MYSQL_PASSWORD "$MYSQL_PASSWORD" \
      OV_TEST_REDIS_ADDR "127.0.0.1:$REDIS_PORT"
    if ((WITH_S3)); then
      printf 'export %s=%q\n' OV_TEST_S3_ENDPOINT "127.0.0.1:$RGW_PORT" \
        OV_TEST_S3_ACCESS_KEY "$S3_ACCESS_KEY" OV_TEST_S3_SECRET_KEY "$S3_SECRET_KEY"
    fi
    if ((WITH_SMTP)); then
      printf 'export %s=%q\n' OV_TEST_SMTP_HOST 127.0.0.1 OV_TEST_SMTP_PORT "$SMTP_PORT" \
        OV_TEST_SMTP_CA "$DIR/smtp/cert.pem" OV_TEST_SMTP_USER "$SMTP_USER" \
        OV_TEST_SMTP_PASSWORD "$SMTP_PASSWORD" OV_TEST_SMTP_MAILDIR "$DIR/smtp/maildir"
    fi
  } >"$f"
  chmod 600 "$f"
  mv "$f" "$DIR/env.sh"
}

cmd_start() {
  [[ $(id -u) -eq 0 ]] || die "run as root"
  mkdir -p "$DIR"
  DIR="$(cd "$DIR" && pwd)"
  [[ -e $DIR/pids.list ]] && die "$DIR already holds services; stop them first"
  # Data left by an earlier run (its users and passwords) would clash with the fresh ones.
  rm -rf "$DIR/mysql" "$DIR/redis" "$DIR/ceph" "$DIR/smtp"
  chmod 700 "$DIR"
  local t0=$SECONDS
  # A start that fails anywhere leaves nothing running.
  trap '((START_OK)) || cmd_stop >&2' EXIT
  START_OK=0
  # Every daemon inherits this marker, so stop finds even one that never wrote its pid file.
  export OV_SERVICES_DIR="$DIR"

  if ((WITH_S3)); then start_ceph; fi
  start_mysql
  start_redis
  if ((WITH_SMTP)); then start_smtp; fi

  finish_mysql || die "MariaDB failed"
  finish_redis || die "Redis failed"
  if ((WITH_SMTP)); then finish_smtp || die "the SMTP sink failed"; fi
  if ((WITH_S3)); then finish_ceph || die "radosgw failed"; fi

  write_env
  START_OK=1
  say "up in $((SECONDS - t0))s: MariaDB 127.0.0.1:$MYSQL_PORT, Redis 127.0.0.1:$REDIS_PORT$( ((WITH_S3)) &&
    echo ", S3 127.0.0.1:$RGW_PORT")$( ((WITH_SMTP)) && echo ", SMTPS 127.0.0.1:$SMTP_PORT"); env in $DIR/env.sh"
}

# Our daemons: the PIDs recorded under DIR, plus any process that carries this DIR's marker in its
# environment (a daemon killed before it wrote its pid file, e.g. a radosgw still waiting for the cluster).
our_daemons() {
  local name pidfile pid p env
  local -A seen=()
  if [[ -f $DIR/pids.list ]]; then
    while read -r name pidfile; do
      [[ -f $pidfile ]] || continue
      pid=$(tr -dc '0-9' <"$pidfile")
      if pid_is "$pid" "$name" && [[ -z ${seen[$pid]:-} ]]; then seen[$pid]=1; echo "$pid $name"; fi
    done <"$DIR/pids.list"
  fi
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [[ $pid == "$$" || $pid == "$BASHPID" || -n ${seen[$pid]:-} ]] && continue
    env=$({ tr '\0' '\n' <"$p/environ"; } 2>/dev/null) || continue
    [[ $'\n'$env$'\n' == *$'\n'"OV_SERVICES_DIR=$DIR"$'\n'* ]] || continue
    for name in $DAEMONS; do
      if pid_is "$pid" "$name"; then seen[$pid]=1; echo "$pid $name"; break; fi
    done
  done
}

# terminate SECONDS "PID NAME"...: SIGTERM, wait up to SECONDS, then SIGKILL what is left.
terminate() {
  local entry pid name left deadline=$((SECONDS + $1))
  shift
  for entry in "$@"; do kill -TERM "${entry%% *}" 2>/dev/null || true; done
  while :; do
    left=()
    for entry in "$@"; do
      pid=${entry%% *} name=${entry#* }
      pid_is "$pid" "$name" && left+=("$entry")
    done
    ((${#left[@]})) || return 0
    if ((SECONDS >= deadline)); then
      for entry in "${left[@]}"; do
        [[ $entry == *" radosgw" ]] || echo "services: ${entry#* } (pid ${entry%% *}) ignored SIGTERM; killing it" >&2
        kill -KILL "${entry%% *}" 2>/dev/null || true
      done
      sleep 0.5
      return 0
    fi
    sleep 0.2
  done
}

cmd_stop() {
  [[ -d $DIR && -f $DIR/pids.list ]] || return 0
  # The Ceph setup may still be launching daemons: end it before looking for them.
  if [[ -n ${CEPH_SETUP_PID:-} ]] && kill -0 "$CEPH_SETUP_PID" 2>/dev/null; then
    kill "$CEPH_SETUP_PID" 2>/dev/null || true
    wait "$CEPH_SETUP_PID" 2>/dev/null || true
  fi
  local entry
  local -a rgws=() others=() mons=()
  while read -r entry; do
    case $entry in
      "") ;;
      *" radosgw") rgws+=("$entry") ;;
      *" ceph-mon") mons+=("$entry") ;;
      *) others+=("$entry") ;;
    esac
  done < <(our_daemons)
  # radosgw hangs in its shutdown for long after SIGTERM, and its data is thrown away: give it 2 s.
  # The monitor goes last: an OSD whose monitor is gone waits for it before exiting.
  ((${#rgws[@]} == 0)) || terminate 2 "${rgws[@]}"
  ((${#others[@]} == 0)) || terminate 20 "${others[@]}"
  ((${#mons[@]} == 0)) || terminate 10 "${mons[@]}"
  mv "$DIR/pids.list" "$DIR/pids.list.stopped"
  say "stopped $((${#rgws[@]} + ${#others[@]} + ${#mons[@]})) daemon(s) under $DIR"
}

main() {
  (($# >= 1)) || usage
  local cmd=$1
  shift
  WITH_S3=1
  WITH_SMTP=1
  DIR=""
  while (($#)); do
    case $1 in
      --no-s3) WITH_S3=0 ;;
      --no-smtp) WITH_SMTP=0 ;;
      -*) usage ;;
      *) [[ -z $DIR ]] || usage; DIR=$1 ;;
    esac
    shift
  done
  [[ -n $DIR ]] || usage
  case $cmd in
    start) cmd_start ;;
    stop) DIR="$(cd "$DIR" 2>/dev/null && pwd)" || exit 0; cmd_stop ;;
    *) usage ;;
  esac
}

main "$@"
