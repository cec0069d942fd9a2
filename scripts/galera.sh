#!/usr/bin/env bash
# A throwaway three-node MariaDB Galera cluster on loopback, for the tests that put each server
# process on its own node. Every node takes writes.
#
#   scripts/galera.sh start DIR   starts the nodes (the first founds the cluster, the others join
#                                 it by rsync) and writes DIR/env.sh: OV_TEST_MYSQL_* name the
#                                 first node, OV_TEST_MYSQL_PORT_2 and _3 the others
#   scripts/galera.sh stop DIR    stops every node started under DIR (safe twice)
#
# Runs as root, without systemd, with Debian's galera-4 package. Ports are picked free below the
# kernel's ephemeral range, four a node (client, group, state transfer, incremental transfer).
set -euo pipefail

PROVIDER=/usr/lib/galera/libgalera_smm.so
NODES=3

die() { echo "galera: $*" >&2; exit 1; }
say() { echo "galera: $*"; }

usage() {
  echo "usage: $0 start DIR | $0 stop DIR" >&2
  exit 2
}

# shellcheck source=scripts/proc-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/proc-lib.sh"

node_sql() { mariadb --no-defaults --socket="$DIR/node$1/mysqld.sock" -uroot -N -B "${@:2}"; }

# wait_synced N SECONDS: the node answers and says it is in step with the cluster.
wait_synced() {
  local n=$1 secs=$2 i state
  for ((i = 0; i < secs * 5; i++)); do
    state=$(node_sql "$n" -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | cut -f2) || true
    [[ $state == Synced ]] && return 0
    if ! alive "$(cat "$DIR/node$n/launch.pid")"; then break; fi
    sleep 0.2
  done
  echo "galera: node $n is not in step with the cluster; last lines of its log:" >&2
  tail -n 40 "$DIR/node$n/err.log" >&2 2>/dev/null || true
  return 1
}

start_node() {
  local n=$1 d="$DIR/node$1" first=()
  mkdir -p "$d"
  chmod 711 "$d"
  ((n == 1)) && first=(--wsrep-new-cluster)
  if ! mariadb-install-db --no-defaults --user=root --datadir="$d/data" --skip-test-db \
      --auth-root-authentication-method=socket >"$d/install.log" 2>&1; then
    tail -n 40 "$d/install.log" >&2
    die "mariadb-install-db failed for node $n"
  fi
  # A joiner's rsync daemon writes as nobody: the copy lands in a datadir of nobody's.
  ((n == 1)) || chown -R nobody: "$d/data"
  # Durability is traded for speed: the data is thrown away after the run. Causal reads
  # (wsrep-sync-wait) let a read on one node see what was committed on another before it.
  OV_GALERA_DIR="$DIR" mariadbd --no-defaults --user=root --datadir="$d/data" \
    --socket="$d/mysqld.sock" --port="${CLIENT[$n]}" --bind-address=127.0.0.1 --skip-name-resolve \
    --pid-file="$d/mysqld.pid" --log-error="$d/err.log" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 \
    --max-connections=1000 --binlog-format=ROW --innodb-autoinc-lock-mode=2 \
    --wsrep-on=ON --wsrep-provider="$PROVIDER" --wsrep-cluster-name="ov-$CLUSTER" \
    --wsrep-cluster-address="gcomm://$GCOMM" --wsrep-node-address="127.0.0.1:${GROUP[$n]}" \
    "--wsrep-provider-options=gmcast.listen_addr=tcp://127.0.0.1:${GROUP[$n]};ist.recv_addr=127.0.0.1:${IST[$n]};gcache.size=32M" \
    --wsrep-sst-receive-address="127.0.0.1:${SST[$n]}" --wsrep-sst-method=rsync \
    --wsrep-sync-wait=1 "${first[@]}" </dev/null >"$d/stdout.log" 2>&1 &
  echo $! >"$d/launch.pid"
}

write_env() {
  local f="$DIR/env.sh.tmp"
  printf 'export %s=%q\n' OV_TEST_MYSQL_HOST 127.0.0.1 OV_TEST_MYSQL_PORT "${CLIENT[1]}" \
    OV_TEST_MYSQL_USER "$USER_NAME" OV_TEST_MYSQL_PASSWORD "$PASSWORD" \
    OV_TEST_MYSQL_PORT_2 "${CLIENT[2]}" OV_TEST_MYSQL_PORT_3 "${CLIENT[3]}" >"$f"
  chmod 600 "$f"
  mv "$f" "$DIR/env.sh"
}

cmd_start() {
  [[ $(id -u) -eq 0 ]] || die "run as root"
  [[ -r $PROVIDER ]] || die "no $PROVIDER: install galera-4"
  command -v rsync >/dev/null || die "no rsync: the joining nodes copy the first one's data with it"
  mkdir -p "$DIR"
  DIR="$(cd "$DIR" && pwd)"
  [[ -e $DIR/node1/launch.pid ]] && die "$DIR already holds a cluster; stop it first"
  rm -rf "$DIR"/node*
  # Traversable, not readable: the joiners' rsync daemons run as nobody.
  chmod 711 "$DIR"
  local t0=$SECONDS n
  trap '((START_OK)) || cmd_stop >&2' EXIT
  START_OK=0
  CLUSTER=$(rand_alnum 8)
  declare -g -a CLIENT GROUP SST IST
  GCOMM=""
  for ((n = 1; n <= NODES; n++)); do
    free_port "CLIENT[$n]"
    free_port "GROUP[$n]"
    free_port "SST[$n]"
    free_port "IST[$n]"
    GCOMM+="${GCOMM:+,}127.0.0.1:${GROUP[$n]}"
  done
  # One at a time: a joiner copies the state of a node already in step.
  for ((n = 1; n <= NODES; n++)); do
    start_node "$n"
    wait_synced "$n" 60 || die "node $n failed"
  done
  USER_NAME=ovtest
  PASSWORD=$(rand_alnum 24)
  node_sql 1 <<SQL
CREATE USER '$USER_NAME'@'127.0.0.1' IDENTIFIED BY '$PASSWORD';
GRANT ALL ON *.* TO '$USER_NAME'@'127.0.0.1' WITH GRANT OPTION;
SQL
  write_env
  START_OK=1
  say "up in $((SECONDS - t0))s: nodes on 127.0.0.1:${CLIENT[1]}, :${CLIENT[2]}, :${CLIENT[3]}; env in $DIR/env.sh"
}

cmd_stop() {
  local n pidfile pid left=()
  for ((n = NODES; n >= 1; n--)); do
    pidfile="$DIR/node$n/launch.pid"
    [[ -f $pidfile ]] || continue
    pid=$(tr -dc '0-9' <"$pidfile")
    if pid_is "$pid" mariadbd; then
      kill -TERM "$pid" 2>/dev/null || true
      left+=("$pid")
    fi
  done
  local deadline=$((SECONDS + 30))
  for pid in "${left[@]}"; do
    while pid_is "$pid" mariadbd && ((SECONDS < deadline)); do sleep 0.2; done
    if pid_is "$pid" mariadbd; then
      echo "galera: mariadbd (pid $pid) ignored SIGTERM; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -f "$DIR"/node*/launch.pid
}

(($# == 2)) || usage
DIR=$2
case $1 in
  start) cmd_start ;;
  stop) [[ -d $DIR ]] && DIR="$(cd "$DIR" && pwd)" && cmd_stop ;;
  *) usage ;;
esac
