#!/usr/bin/env bash
# The files dashboard of a user with 100 000 files and 100 000 activity rows, signed in over
# HTTP, beside the very statements the server runs for it sent one after another by the mariadb
# client in one session. Three interleaved rounds; each round times REQUESTS dashboards and
# REQUESTS serial runs and takes the median of each. Prints ours / serial per round (below 1:
# the parallel reads beat the serial sum) as min, median and max, and the server's peak
# resident memory while it answered.
#
#   bench/stats_bench.sh [build-dir]   (default: build/ beside this script's parent)
#   FILES=100000 EVENTS=100000 REQUESTS=20 to change the sizes.
#
# Services as for download_bench.sh (its server is reused; the rows are made by INSERT ...
# SELECT over MariaDB's sequence tables, so seeding takes seconds). Needs curl and the mariadb
# client.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=download_bench.sh
source "$here/download_bench.sh"

require_mariadb_client

# The client against the server's database.
sql() { mariadb_client -N -B "$db" "$@"; }

# The user's files under the node's root, of 14 types (the groups' and two others, one of them
# folders), a few trashed, one every 300 s from t0; then the events, one every 300 s from t0
# too, of six types, each on one of those files.
seed_sql() {
  local files="$1" events="$2"
  cat <<SQL
SET autocommit = 0;
INSERT INTO file_cache
  SELECT CONCAT('sf-', seq), '$user_id', '$root_id', '$storage', '/bench', CONCAT('f', seq),
         CONCAT('f', seq), (seq * 7919) % 1000003,
         ELT(1 + seq % 14, 'application/pdf', 'image/png', 'image/jpeg', 'text/plain', 'text/csv',
             'video/mp4', 'audio/mpeg', 'application/msword',
             'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
             'application/vnd.ms-powerpoint', 'application/zip', 'inode/directory', 'video/webm',
             'audio/ogg'),
         seq % 14 = 11, 0, $t0 + seq * 300, $t0 + seq * 300, seq % 50 = 0
  FROM seq_1_to_$files;
INSERT INTO activity
  SELECT CONCAT('sa-', seq), 'files',
         ELT(1 + seq % 6, 'file_upload', 'file_download', 'file_share', 'file_create',
             'file_delete', 'file_rename'),
         '$user_id', '$user_id', CONCAT('sf-', 1 + (seq * 7919) % $files), '$root_id', '{}',
         $t0 + seq * 300
  FROM seq_1_to_$events;
COMMIT;
ANALYZE TABLE file_cache, activity;
SQL
}

# A quoted SQL list of the types of a group.
group_types() {
  case "$1" in
    doc) echo "'application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'application/msword'" ;;
    xls) echo "'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', 'application/vnd.ms-excel'" ;;
    ppt) echo "'application/vnd.openxmlformats-officedocument.presentationml.presentation', 'application/vnd.ms-powerpoint'" ;;
    video) echo "'video/mp4', 'video/x-msvideo', 'video/mpeg', 'video/ogg', 'video/webm'" ;;
    audio) echo "'audio/aac', 'audio/mpeg', 'audio/ogg', 'audio/wav', 'audio/webm'" ;;
    image) echo "'image/png', 'image/jpeg', 'image/x-canon-cr2'" ;;
    text) echo "'text/plain', 'text/x-go', 'text/x-csrc', 'text/css', 'text/html', 'text/csv', 'text/calendar', 'text/javascript'" ;;
    pdf) echo "'application/pdf'" ;;
  esac
}

# The statements of one files dashboard, as the server sends them.
dashboard_sql() {
  local w="created > $start AND created < $end" type group all=""
  for type in file_download file_upload file_share file_create file_delete; do
    echo "SELECT created FROM activity WHERE $w AND type = '$type' AND user_id = '$user_id';"
  done
  echo "SELECT file_cache.id, file_cache.owner, file_cache.parent, file_cache.storage, file_cache.path, file_cache.name, file_cache.displayname, file_cache.size, file_cache.type, file_cache.is_folder, file_cache.shared, file_cache.created, file_cache.modified, file_cache.trash FROM file_cache WHERE trash = 0 AND is_folder = 0 AND type <> 'cloud#drive' AND $w AND owner = '$user_id' ORDER BY size DESC LIMIT 5;"
  echo "SELECT activity.id, activity.app, activity.type, activity.user_id, activity.affected_user, activity.item_id, activity.parent_id, activity.parameters, activity.created FROM activity WHERE app = 'files' AND user_id = '$user_id' ORDER BY created DESC LIMIT 10;"
  for group in doc xls ppt video image audio text pdf; do
    echo "SELECT COUNT(*) FROM file_cache WHERE $w AND owner = '$user_id' AND type IN ($(group_types "$group"));"
    all="$all$(group_types "$group"), "
  done
  echo "SELECT COUNT(*) FROM file_cache WHERE $w AND owner = '$user_id' AND type NOT IN (${all}'cloud#drive');"
  for group in doc xls ppt text image video audio pdf; do
    echo "SELECT activity.type, COUNT(*) FROM activity JOIN file_cache ON file_cache.id = activity.item_id WHERE activity.created > $start AND activity.created < $end AND file_cache.owner = '$user_id' AND file_cache.type IN ($(group_types "$group")) GROUP BY activity.type;"
  done
  echo "SELECT file_cache.id, file_cache.owner, file_cache.parent, file_cache.storage, file_cache.path, file_cache.name, file_cache.displayname, file_cache.size, file_cache.type, file_cache.is_folder, file_cache.shared, file_cache.created, file_cache.modified, file_cache.trash FROM file_cache WHERE type = 'cloud#drive' AND owner = '';"
  echo "SELECT SUM(size) FROM file_cache WHERE parent = '$root_id';"
}

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] }'; }

# Ends the script unless the dashboard counts every seeded file and every event of its five
# types, so the figures are those of the full data set.
check_dashboard() {
  local events
  events="$(sql -e "SELECT COUNT(*) FROM activity WHERE type IN ('file_upload', 'file_download', 'file_share', 'file_create', 'file_delete')")"
  curl -s -H "Cookie: OVAUTH=$session" "$1" | python3 -c '
import json, sys
d = json.load(sys.stdin)
files, events = int(sys.argv[1]), int(sys.argv[2])
counted = sum(d["typeCount"].values())
buckets = sum(sum(d[k].values()) for k in ("downloads", "uploads", "shares", "created", "deleted"))
if counted != files or buckets != events:
    sys.exit(f"the dashboard counts {counted} of {files} files and {buckets} of {events} events")
' "$2" "$events"
}

stats_main() {
  bench_init "${1:-$here/../build}"
  local files="${FILES:-100000}" events="${EVENTS:-100000}" requests="${REQUESTS:-20}"
  mkdir -p "$work/node"
  start_server - -
  db="ovbench_$server_pid"
  user_id="$(sql -e "SELECT id FROM users LIMIT 1")"
  read -r root_id storage < <(sql -e "SELECT id, storage FROM file_cache WHERE type = 'cloud#drive' LIMIT 1")
  t0=1700000000
  start=$((t0 - 1))
  end=$((t0 + 301 * files + 301 * events))

  local seeded=$SECONDS
  seed_sql "$files" "$events" | sql > /dev/null
  seeded=$((SECONDS - seeded))

  local url="http://127.0.0.1:$server_port/api/statistics?app=files&time=month&id=$user_id&start=$start&end=$end"
  check_dashboard "$url" "$files" "$events"
  dashboard_sql > "$work/dashboard.sql"
  # Warm both: the pages of both tables in the buffer pool, the server's pools filled.
  http_times "$url" 3 > /dev/null
  sql_times "$work/dashboard.sql" 3 > /dev/null

  reset_peak
  local ratios="" round ours bare
  echo "files dashboard of $files files and $events events, $requests of each per round, $(nproc) cores (seeded in ${seeded}s)"
  for round in 1 2 3; do
    ours="$(http_times "$url" "$requests" | median)"
    bare="$(sql_times "$work/dashboard.sql" "$requests" | median)"
    printf 'round %d: orvalis median %8s ms | same SQL serially median %8s ms | ratio %s\n' \
      "$round" "$ours" "$bare" "$(ratio "$ours" "$bare")"
    ratios="$ratios$(ratio "$ours" "$bare")"$'\n'
  done
  printf '%s' "$ratios" | sort -n | awk '{ v[NR] = $1 }
    END { printf "ratio orvalis / serial SQL: min %s median %s max %s\n", v[1], v[2], v[3] }'
  printf 'orvalis peak RSS while answering: %s MiB (idle before: %s MiB)\n' "$(peak_mib)" "$idle_mib"
}

stats_main "$@"
