#!/usr/bin/env bash
# Builds Orvalis and starts it with a local MariaDB and Redis whose data lives under .local/.
#
#   scripts/start.sh [orvalis start options]   e.g. --port 8080, or --cert FILE --key FILE
#   scripts/start.sh stop                      stops the server it started, then MariaDB and Redis
#   scripts/start.sh databases                 starts only MariaDB and Redis (to load a backup)
#
# As root on Debian 12, from a clone of the repository. MariaDB listens on 127.0.0.1:3306 and Redis on
# 127.0.0.1:6379 unless someone else holds those ports (then the next free ones are used). A running
# instance of ours is reused. On the first run the database "orvalis" and its user "admin" are created,
# with a random password that is written only into config/config.json (mode 0600).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
LOCAL=$ROOT/.local
CONFIG=$ROOT/config/config.json

MYSQL_DATA=$LOCAL/mysql
MYSQL_PID=$LOCAL/mysqld.pid
MYSQL_LOG=$LOCAL/mysqld.log
MYSQL_PORT_FILE=$LOCAL/mysqld.port
REDIS_DIR=$LOCAL/redis
REDIS_PID=$LOCAL/redis.pid
REDIS_LOG=$LOCAL/redis.log
REDIS_PORT_FILE=$LOCAL/redis.port
SERVER_PID=$LOCAL/orvalis.pid

die() { echo "start: $*" >&2; exit 1; }
say() { echo "start: $*"; }

# The socket path must fit in sun_path (108 bytes); a deep checkout puts it under /run instead.
MYSQL_SOCK=$LOCAL/mysqld.sock
if ((${#MYSQL_SOCK} > 100)); then
  MYSQL_SOCK=/run/orvalis-mysqld-$(printf '%s' "$ROOT" | md5sum | cut -c1-12).sock
fi

rand_alnum() {
  local n=$1 s=""
  while ((${#s} < n)); do s+=$(head -c 64 /dev/urandom | base64 -w0 | tr -dc 'A-Za-z0-9'); done
  printf '%s' "${s:0:n}"
}

# port_listened PORT: some socket listens on PORT (any address), read from /proc without iproute2.
port_listened() {
  local want f local_addr st
  want=$(printf '%04X' "$1")
  for f in /proc/net/tcp /proc/net/tcp6; do
    [[ -r $f ]] || continue
    while read -r _ local_addr _ st _; do
      [[ $st == 0A && ${local_addr##*:} == "$want" ]] && return 0
    done < <(tail -n +2 "$f")
  done
  return 1
}

# pick_port PREFERRED DEFAULT: PREFERRED if free, else the first free port from DEFAULT on.
pick_port() {
  local p=$1
  if port_listened "$p"; then
    p=$2
    while port_listened "$p"; do p=$((p + 1)); done
  fi
  echo "$p"
}

alive() {
  local st
  st=$({ cat "/proc/$1/stat"; } 2>/dev/null) || return 1
  st=${st##*) }
  [[ ${st%% *} != Z ]]
}

# Our MariaDB: the pid file's process runs mariadbd on our data directory.
our_mysql_pid() {
  local pid
  pid=$({ tr -dc '0-9' <"$MYSQL_PID"; } 2>/dev/null) || return 1
  [[ -n $pid ]] && alive "$pid" || return 1
  [[ $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) == *"mariadbd"*"--datadir=$MYSQL_DATA "* ]] || return 1
  echo "$pid"
}

# Our Redis: the pid file's process is redis-server working in our directory.
our_redis_pid() {
  local pid
  pid=$({ tr -dc '0-9' <"$REDIS_PID"; } 2>/dev/null) || return 1
  [[ -n $pid ]] && alive "$pid" || return 1
  [[ $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) == redis-server* ]] || return 1
  [[ $(readlink "/proc/$pid/cwd" 2>/dev/null) == "$REDIS_DIR" ]] || return 1
  echo "$pid"
}

mysql_launched_alive() { alive "$MYSQL_LAUNCHED"; }
# Our server: the pid file's process is build-release/orvalis start, working in this tree.
our_server_pid() {
  local pid
  pid=$({ tr -dc '0-9' <"$SERVER_PID"; } 2>/dev/null) || return 1
  [[ -n $pid ]] && alive "$pid" || return 1
  [[ $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) == *"build-release/orvalis start"* ]] || return 1
  [[ $(readlink "/proc/$pid/cwd" 2>/dev/null) == "$ROOT" ]] || return 1
  echo "$pid"
}

# Redis daemonizes and writes its pid file a moment later: count the first two seconds as alive.
REDIS_GRACE=0
redis_alive() { ((++REDIS_GRACE <= 10)) || our_redis_pid >/dev/null; }

mysql_root() { mariadb --no-defaults --socket="$MYSQL_SOCK" -uroot "$@"; }

# wait_until WHAT SECONDS LOG LIVENESS COMMAND...: retry COMMAND until it succeeds; give up after
# SECONDS, or as soon as the LIVENESS function says the server died.
wait_until() {
  local what=$1 secs=$2 log=$3 liveness=$4 i
  shift 4
  for ((i = 0; i < secs * 5; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    "$liveness" >/dev/null || break
    sleep 0.2
  done
  echo "start: $what did not come up; last lines of $log:" >&2
  tail -n 30 "$log" >&2 2>/dev/null || true
  exit 1
}

# --- MariaDB -----------------------------------------------------------------------------------

MYSQL_FRESH=0
start_mysql() {
  local pid old=""
  [[ -f $MYSQL_PORT_FILE ]] && old=$(cat "$MYSQL_PORT_FILE")
  if pid=$(our_mysql_pid); then
    MYSQL_PORT=$(tr '\0' '\n' <"/proc/$pid/cmdline" | sed -n 's/^--port=//p')
    say "MariaDB already running (pid $pid) on 127.0.0.1:$MYSQL_PORT"
    return 0
  fi
  MYSQL_PORT=$(pick_port "${old:-3306}" 3306)
  [[ -z $old || $old == "$MYSQL_PORT" ]] || say "port $old is taken now: MariaDB moves to $MYSQL_PORT"
  MYSQL_OLD_PORT=$old
  if [[ ! -d $MYSQL_DATA/mysql ]]; then
    # Initialise aside and move in once complete, so a failed attempt is not taken for a database.
    rm -rf "$MYSQL_DATA.init"
    mariadb-install-db --no-defaults --user=root --datadir="$MYSQL_DATA.init" --skip-test-db \
      >"$LOCAL/mysql-install.log" 2>&1 ||
      { tail -n 30 "$LOCAL/mysql-install.log" >&2; die "mariadb-install-db failed"; }
    rm -rf "$MYSQL_DATA"
    mv "$MYSQL_DATA.init" "$MYSQL_DATA"
    MYSQL_FRESH=1
  fi
  setsid mariadbd --no-defaults --user=root --datadir="$MYSQL_DATA" --socket="$MYSQL_SOCK" \
    --port="$MYSQL_PORT" --bind-address=127.0.0.1 --skip-name-resolve --pid-file="$MYSQL_PID" \
    --log-error="$MYSQL_LOG" --skip-log-bin \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    </dev/null >>"$MYSQL_LOG" 2>&1 &
  MYSQL_LAUNCHED=$!
  wait_until MariaDB 60 "$MYSQL_LOG" mysql_launched_alive mysql_root -e 'select 1'
  echo "$MYSQL_PORT" >"$MYSQL_PORT_FILE"
  say "MariaDB started on 127.0.0.1:$MYSQL_PORT (data in .local/mysql)"
}

# --- Redis -------------------------------------------------------------------------------------

redis_ping() { [[ $(redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping 2>/dev/null) == PONG ]]; }

start_redis() {
  local pid old=""
  [[ -f $REDIS_PORT_FILE ]] && old=$(cat "$REDIS_PORT_FILE")
  if pid=$(our_redis_pid); then
    REDIS_PORT=$(tr '\0' ' ' <"/proc/$pid/cmdline" | sed -n 's/^redis-server [^ ]*:\([0-9]*\).*/\1/p')
    say "Redis already running (pid $pid) on 127.0.0.1:$REDIS_PORT"
    return 0
  fi
  REDIS_PORT=$(pick_port "${old:-6379}" 6379)
  [[ -z $old || $old == "$REDIS_PORT" ]] || say "port $old is taken now: Redis moves to $REDIS_PORT"
  REDIS_OLD_PORT=$old
  mkdir -p "$REDIS_DIR"
  # Snapshots plus an append-only log: sessions survive a restart of the machine.
  redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --protected-mode yes --dir "$REDIS_DIR" \
    --dbfilename dump.rdb --appendonly yes --appendfsync everysec --save "3600 1 300 100 60 10000" \
    --daemonize yes --pidfile "$REDIS_PID" --logfile "$REDIS_LOG" </dev/null
  wait_until Redis 20 "$REDIS_LOG" redis_alive redis_ping
  echo "$REDIS_PORT" >"$REDIS_PORT_FILE"
  say "Redis started on 127.0.0.1:$REDIS_PORT (data in .local/redis)"
}

# --- database, user and configuration ----------------------------------------------------------

admin_exists() {
  [[ $(mysql_root -N -B -e "SELECT COUNT(*) FROM mysql.user WHERE User='admin' AND Host='127.0.0.1'") != 0 ]]
}

# set_admin_password: a new random password for admin@127.0.0.1 (created if missing), printed.
set_admin_password() {
  local pw
  pw=$(rand_alnum 32)
  if ! mysql_root <<SQL
CREATE DATABASE IF NOT EXISTS orvalis;
CREATE USER IF NOT EXISTS 'admin'@'127.0.0.1' IDENTIFIED BY '$pw';
ALTER USER 'admin'@'127.0.0.1' IDENTIFIED BY '$pw';
GRANT ALL ON orvalis.* TO 'admin'@'127.0.0.1';
SQL
  then
    exit 1
  fi
  printf '%s' "$pw"
}

# write_private FILE COMMAND...: COMMAND's output replaces FILE (mode 0600) in one step, only if
# COMMAND succeeded.
write_private() {
  local file=$1 tmp
  shift
  tmp=$(umask 077 && mktemp "$file.XXXXXX")
  if ! "$@" >"$tmp"; then
    rm -f "$tmp"
    die "could not write $file"
  fi
  chmod 600 "$tmp"
  mv "$tmp" "$file"
}

setup_config() {
  local pw ds redis
  mkdir -p "$(dirname "$CONFIG")"
  redis="127.0.0.1:$REDIS_PORT"
  if [[ ! -f $CONFIG ]]; then
    pw=$(set_admin_password)
    ds="admin:$pw@tcp(127.0.0.1:$MYSQL_PORT)/orvalis"
    # Only what the server cannot guess: it fills every other setting with its default at first load.
    write_private "$CONFIG" printf \
      '{"SqlSettings":{"DataSource":"%s","DriverName":"mysql"},"RedisSettings":{"Address":"%s"}}\n' \
      "$ds" "$redis"
    say "wrote config/config.json (database user admin, new random password)"
  elif ((MYSQL_FRESH)) || ! admin_exists; then
    # A new database under an existing configuration: point the configuration at it.
    pw=$(set_admin_password)
    ds="admin:$pw@tcp(127.0.0.1:$MYSQL_PORT)/orvalis"
    write_private "$CONFIG" jq --arg ds "$ds" --arg redis "$redis" \
      '.SqlSettings.DataSource = $ds | .SqlSettings.DriverName = "mysql" | .RedisSettings.Address = $redis' \
      "$CONFIG"
    say "new database: config/config.json now uses it (database user admin, new random password)"
  else
    move_ports_in_config
  fi
}

# When a port had to change, the configuration still names the old one: follow the move.
move_ports_in_config() {
  local m_old=${MYSQL_OLD_PORT:-} r_old=${REDIS_OLD_PORT:-}
  [[ -n $m_old && $m_old != "$MYSQL_PORT" ]] || m_old=""
  [[ -n $r_old && $r_old != "$REDIS_PORT" ]] || r_old=""
  [[ -n $m_old || -n $r_old ]] || return 0
  write_private "$CONFIG" jq --arg mo "@tcp(127.0.0.1:${m_old:-none})/" --arg mn "@tcp(127.0.0.1:$MYSQL_PORT)/" \
    --arg ro "127.0.0.1:${r_old:-none}" --arg rn "127.0.0.1:$REDIS_PORT" '
      if (.SqlSettings.DataSource | type) == "string" and (.SqlSettings.DataSource | contains($mo))
      then .SqlSettings.DataSource |= (split($mo) | join($mn)) else . end
      | if .RedisSettings.Address == $ro then .RedisSettings.Address = $rn else . end' \
    "$CONFIG"
  say "config/config.json follows the new port(s)"
}

# --- stop --------------------------------------------------------------------------------------

stop_pid() {
  local what=$1 pid=$2 secs=$3 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < secs * 5; i++)); do
    alive "$pid" || { say "$what stopped"; return 0; }
    sleep 0.2
  done
  echo "start: $what (pid $pid) still running after ${secs}s; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
}

cmd_stop() {
  local pid
  # The server first: it would only fail requests once its databases are gone.
  if pid=$(our_server_pid); then stop_pid "the server" "$pid" 30; else say "the server is not running"; fi
  rm -f "$SERVER_PID"
  if pid=$(our_redis_pid); then stop_pid Redis "$pid" 30; else say "Redis is not running"; fi
  if pid=$(our_mysql_pid); then stop_pid MariaDB "$pid" 120; else say "MariaDB is not running"; fi
}

# --- main --------------------------------------------------------------------------------------

[[ $(id -u) -eq 0 ]] || die "run as root (bash scripts/start.sh)"

if [[ ${1:-} == stop ]]; then
  cmd_stop
  exit 0
fi

# A second start would fail to bind the port and leave the running server without its
# databases at the next stop: say where the running one is instead.
if pid=$(our_server_pid); then
  die "the server is already running (pid $pid, from .local/orvalis.pid); stop it first with: bash scripts/start.sh stop"
fi

bash scripts/install-deps.sh

# Only the databases, with the database "orvalis" and its user, e.g. to load a dump into.
if [[ ${1:-} == databases ]]; then
  mkdir -p "$LOCAL"
  chmod 700 "$LOCAL"
  start_mysql
  start_redis
  setup_config
  say "MariaDB and Redis run; load a dump with: mariadb --no-defaults --socket=$MYSQL_SOCK -uroot orvalis < orvalis.sql"
  exit 0
fi

# The server runs from an optimised Release build, kept apart from the development build/.
say "building the Release binary into build-release/"
if ! { cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
       cmake --build build-release --target orvalis; }; then
  die "the build failed (errors above); build-release/orvalis was not made, nothing started"
fi
[[ -x build-release/orvalis ]] || die "build-release/orvalis is missing after the build"

mkdir -p "$LOCAL"
chmod 700 "$LOCAL"
start_mysql
start_redis
setup_config

# The initials pictures of new accounts are drawn with this font; the server looks for it here.
if [[ ! -e fonts/DejaVuSans.ttf ]]; then
  mkdir -p fonts
  ln -sf /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf fonts/DejaVuSans.ttf
fi
# Applies the migrations and makes the data directories (photos, brand images).
build-release/orvalis install || die "orvalis install failed (see logs/orvalis.log)"

# A first run gets one local storage node under the working tree, so signed-in users see a drive.
ensure_storage_node() {
  local file=config/storage.json dir=$ROOT/data/files count
  if [[ -s $file ]] && grep -q '[^[:space:]]' "$file"; then
    if ! count=$(jq -er 'if type == "array" then length else error("not a list") end' "$file" 2>/dev/null); then
      say "$file cannot be read as a list of nodes: no storage node added"
      return 0
    fi
    ((count == 0)) || return 0
  fi
  if [[ -e $dir ]]; then
    say "$dir exists but no storage node uses it; add one with: build-release/orvalis storage create local --name files --path $dir"
    return 0
  fi
  build-release/orvalis storage create local --name files --description "Local files" --path "$dir" ||
    die "could not create the local storage node (see logs/orvalis.log)"
  say "created the local storage node files in data/files"
}
ensure_storage_node

say "starting build-release/orvalis start $* (stop it and the databases with: scripts/start.sh stop)"
# The server writes its ID there itself once it holds the port, so a start that fails to bind
# never takes the place of a running one.
exec build-release/orvalis start --pid-file "$SERVER_PID" "$@"
