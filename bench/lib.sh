# Shell helpers the benchmark scripts share; sourced, never run.

# A loopback port nothing answers on (good enough for a throwaway nginx or server).
free_port() {
  local port
  while true; do
    port=$((20000 + RANDOM % 40000))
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
