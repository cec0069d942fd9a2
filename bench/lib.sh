# Shell helpers the benchmark scripts share; sourced, never run.

# Ends the script unless every tool is there: a path must be an executable file (a built
# binary), a bare name a command on PATH.   require_tools SCRIPT TOOL...
require_tools() {
  local script="$1" tool
  shift
  for tool in "$@"; do
    if [[ $tool == */* ]] && [[ -x $tool ]]; then continue; fi
    if [[ $tool != */* ]] && command -v "$tool" > /dev/null; then continue; fi
    echo "$script: missing $tool (build it, or install it)" >&2
    exit 1
  done
}

# Stops and reaps each background process named; an empty name is skipped.   stop_pids PID...
stop_pids() {
  local p
  for p in "$@"; do
    if [[ -n $p ]]; then kill "$p" 2> /dev/null || true; wait "$p" 2> /dev/null || true; fi
  done
}

# A loopback port nothing answers on (good enough for a throwaway nginx or server), below the
# range the system takes the local ports of outgoing connections from: one of those answers
# nothing, yet cannot be bound.
free_port() {
  local port low=32768
  read -r low _ < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  ((low > 20000 + 1000)) || low=61000
  while true; do
    port=$((20000 + RANDOM % (low - 20000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# Waits up to 10 s for something to listen on the loopback port; ends the script otherwise.
wait_for_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "${0##*/}: nothing listens on port $1" >&2
  exit 1
}

# a / b with two decimals (0 when b is 0).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# The mariadb client against the benchmark's MariaDB (the OV_TEST_MYSQL_* variables); the
# password goes through the environment, not the command line others can read. The arguments
# follow the connection's.
mariadb_client() {
  MYSQL_PWD="$OV_TEST_MYSQL_PASSWORD" mariadb --no-defaults --protocol=tcp \
    -h "$OV_TEST_MYSQL_HOST" -P "$OV_TEST_MYSQL_PORT" -u "$OV_TEST_MYSQL_USER" "$@"
}

# Stops a benchmark before it starts anything when the mariadb client is missing.
require_mariadb_client() {
  if ! command -v mariadb > /dev/null; then
    echo "missing: mariadb (the client)" >&2
    exit 1
  fi
}

# --- timing ------------------------------------------------------------------------------------

# Seconds since the epoch, to the nanosecond.
now() { date +%s.%N; }

# Milliseconds of each of `n` runs of the statements in file $1, in one client session: the
# server's clock before each run, so a run counts until the client has read all its rows. The
# script defines `sql`, its client on the benchmark's database.
sql_times() {
  local statements="$1" n="$2" mark="SELECT CONCAT('@t ', UNIX_TIMESTAMP(NOW(6)));"
  # Written out first: made on the fly, the client would wait on the shell between runs.
  {
    for _ in $(seq 1 "$n"); do
      echo "$mark"
      cat "$statements"
    done
    echo "$mark"
  } > "$statements.all"
  sql < "$statements.all" | awk '/^@t / { if (seen) printf "%.3f\n", ($2 - last) * 1000; last = $2; seen = 1 }'
}

# Milliseconds of each of `n` GETs of a URL signed in with $session, on one kept-alive
# connection (its curl configuration written in $work); every answer must be a 200.
http_times() {
  local url="$1" n="$2"
  for _ in $(seq 1 "$n"); do
    printf 'url = "%s"\noutput = "/dev/null"\n' "$url"
  done > "$work/curl.conf"
  curl -s -H "Cookie: OVAUTH=$session" -w '%{http_code} %{time_total}\n' -K "$work/curl.conf" |
    awk '$1 != 200 { print "answered " $1 > "/dev/stderr"; bad = 1 }
         { printf "%.3f\n", $2 * 1000 } END { exit bad }'
}

# --- nginx as the baseline ---------------------------------------------------------------------

# The configuration of an nginx baseline that keeps all it writes in directory $1 (pid and error
# log named after $2, temporary files), one worker of 64 connections; the lines $3 go inside
# http {}, a server block listening on 127.0.0.1 among them. NGINX_WORKERS, NGINX_CONNECTIONS and
# NGINX_BODY_TEMP change the workers, their connections and where request bodies spool.
nginx_baseline_conf() {  # DIR NAME LINES
  cat <<CONF
worker_processes ${NGINX_WORKERS:-1};
daemon off;
pid $1/$2.pid;
error_log $1/$2-error.log;
events { worker_connections ${NGINX_CONNECTIONS:-64}; }
http {
  access_log off;
  client_body_temp_path ${NGINX_BODY_TEMP:-$1/body};
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
$3
}
CONF
}

# --- a real `orvalis start` --------------------------------------------------------------------

# The server's working directory $1/srv over a new database $4 on the MariaDB and the Redis named
# by OV_TEST_*: the front-end stub, the migrations and templates of checkout $2, a font and the
# configuration; migrated by binary $3, with a local node "bench" at $1/node and an account
# bench@example.org whose password it sets in PASSWORD. Its admin commands log to $1/setup.log.
bench_server_dir() {  # WORK ROOT BIN DB
  local work="$1" root="$2" bin="$3" db="$4" dsn
  chmod 755 "$work"
  mkdir -p "$work/srv/config" "$work/srv/frontend/dist" "$work/srv/fonts" "$work/srv/data/photos"
  echo '<html></html>' > "$work/srv/frontend/dist/index.html"
  ln -s "$root/migrations" "$work/srv/migrations"
  ln -s "$root/templates" "$work/srv/templates"
  ln -s /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$work/srv/fonts/DejaVuSans.ttf"
  mariadb_client -e "CREATE DATABASE $db"
  dsn="$OV_TEST_MYSQL_USER:$OV_TEST_MYSQL_PASSWORD@tcp($OV_TEST_MYSQL_HOST:$OV_TEST_MYSQL_PORT)/$db"
  jq -n --arg dsn "$dsn" --arg redis "$OV_TEST_REDIS_ADDR" \
    '{SqlSettings: {DriverName: "mysql", DataSource: $dsn}, RedisSettings: {Address: $redis}}' \
    > "$work/srv/config/config.json"
  chmod 600 "$work/srv/config/config.json"
  PASSWORD="Bench-$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')-9a"
  : > "$work/setup.log"
  bench_admin "$work" "$bin" migrate up
  bench_admin "$work" "$bin" storage create local --path "$work/node" --name bench
  bench_admin "$work" "$bin" user create --username bench --email bench@example.org \
    --password "$PASSWORD" --firstname Bench --lastname Runner --role system_user
}

# One admin command of binary $2 in the working directory made above; ends the script with the
# set-up log when it fails.
bench_admin() {  # WORK BIN ARGS...
  local work="$1" bin="$2"
  shift 2
  (cd "$work/srv" && "$bin" "$@") >> "$work/setup.log" 2>&1 || { cat "$work/setup.log" >&2; exit 1; }
}

# Starts `orvalis start` in that directory on a free port and signs the bench account in: sets
# server_pid, PORT, BASE, COOKIE and CSRF (the cookies are Secure, which curl keeps off plain
# HTTP, so they are sent by hand).
bench_server_start() {  # WORK BIN
  local work="$1" bin="$2" jar="$1/cookies"
  PORT="$(free_port)"
  (cd "$work/srv" && exec "$bin" start --port "$PORT" > "$work/server.log" 2>&1) &
  server_pid=$!
  wait_for_port "$PORT"
  BASE="http://127.0.0.1:$PORT"
  curl -sf -c "$jar" -H 'Content-Type: application/json' \
    -d "$(jq -n --arg p "$PASSWORD" '{Email: "bench@example.org", Password: $p}')" \
    "$BASE/api/auth/login" > /dev/null
  CSRF="$(awk '$6 == "OVCSRF" {print $7}' "$jar")"
  COOKIE="OVAUTH=$(awk '$6 == "OVAUTH" {print $7}' "$jar")"
}
