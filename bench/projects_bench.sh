#!/usr/bin/env bash
# The two long project lists, signed in over HTTP, beside the very statements the store runs for
# them sent by the mariadb client in one session, in one run: the task list of a project of
# 2000 tasks with files attached, and the project list of a user who is a member of 500 projects.
# Prints p50 and p99 of each and the ratio of ours to the bare SQL.
#
#   bench/projects_bench.sh [build-dir]   (default: build/ beside this script's parent)
#   TASKS=2000 FILES_PER_TASK=2 PROJECTS=500 REQUESTS=300 to change the sizes.
#
# Services as for download_bench.sh (its server is reused; the rows are inserted with the
# mariadb client into its database). Needs curl and the mariadb client.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=download_bench.sh
source "$here/download_bench.sh"

require_mariadb_client

# The client against the server's database.
sql() { mariadb_client -N -B "$db" "$@"; }

# Rows of the list sizes asked for: one project of `tasks` tasks with `files` files each (all
# the user's), and `projects` more projects the user is a member of.
seed_sql() {
  awk -v user="$user_id" -v project="$project_id" -v tasks="$1" -v files="$2" \
      -v projects="$3" 'BEGIN {
    print "SET autocommit = 0;"
    printf "INSERT INTO projects VALUES (\"%s\", \"Big\", \"\", \"{}\", 0, 0, 1);\n", project
    printf "INSERT INTO project_members VALUES (\"m-%s\", \"%s\", \"%s\", \"owner\", 1);\n", \
      project, user, project
    for (t = 1; t <= tasks; t++) {
      list = ""
      for (f = 1; f <= files; f++) {
        id = sprintf("bf-%d-%d", t, f)
        printf "INSERT INTO file_cache VALUES (\"%s\", \"%s\", \"\", \"bench-local\", \"/b\", " \
          "\"%s.txt\", \"%s.txt\", 100, \"text/plain\", 0, 0, 1, 1, 0);\n", id, user, id, id
        list = list (f > 1 ? "," : "") "\\\"" id "\\\""
      }
      printf "INSERT INTO project_tasks VALUES (\"bt-%d\", \"task\", \"\", \"%s\", \"Task %d\", " \
        "\"\", \"[%s]\", \"\", \"\", \"\", \"%s\", \"\", \"open\", 1, 1, 0);\n", \
        t, project, t, list, user
    }
    for (p = 1; p <= projects - 1; p++) {
      printf "INSERT INTO projects VALUES (\"bp-%d\", \"Project %d\", \"\", \"{}\", 0, 0, 1);\n", p, p
      printf "INSERT INTO project_members VALUES (\"bm-%d\", \"%s\", \"bp-%d\", \"member\", 1);\n", \
        p, user, p
    }
    print "COMMIT;"
  }'
}

# The statements the store runs for the task list: the membership check, the tasks, and the
# files of all of them in chunks of 1000 IDs.
task_list_sql() {
  printf "SELECT id, user_id, project_id, role, date_joined FROM project_members WHERE user_id = '%s' AND project_id = '%s';\n" \
    "$user_id" "$project_id"
  printf "SELECT project_tasks.id, project_tasks.type, project_tasks.parent_id, project_tasks.project_id, project_tasks.title, project_tasks.description, project_tasks.file_ids, project_tasks.depends, project_tasks.start_date, project_tasks.end_date, project_tasks.created_by, project_tasks.assigned_to, project_tasks.status, project_tasks.updated, project_tasks.created, project_tasks.trash FROM project_tasks WHERE project_id = '%s' AND trash = 0;\n" \
    "$project_id"
  sql -e "SELECT id FROM file_cache WHERE id LIKE 'bf-%' ORDER BY id" | awk '
    { ids = ids (n % 1000 ? ", " : "") "\x27" $1 "\x27"; n++
      if (n % 1000 == 0) { emit(ids); ids = "" } }
    END { if (ids != "") emit(ids) }
    function emit(list) {
      print "SELECT file_cache.id, file_cache.owner, file_cache.parent, file_cache.storage, file_cache.path, file_cache.name, file_cache.displayname, file_cache.size, file_cache.type, file_cache.is_folder, file_cache.shared, file_cache.created, file_cache.modified, file_cache.trash FROM file_cache WHERE id IN (" list ");"
    }'
}

# The statement the store runs for the user's project list.
project_list_sql() {
  printf "SELECT projects.id, projects.title, projects.description, projects.properties, projects.start_date, projects.end_date, projects.created FROM projects JOIN project_members ON projects.id = project_members.project_id WHERE project_members.user_id = '%s';\n" \
    "$user_id"
}

# "p50 p99" of the numbers on stdin, after dropping the first `warm` of them.
percentiles() {
  tail -n "+$(($1 + 1))" | sort -n | awk '{ v[NR] = $1 }
    END { i50 = int(NR * 0.50 + 0.5); i99 = int(NR * 0.99 + 0.5)
          if (i50 < 1) i50 = 1; if (i99 < 1) i99 = 1
          printf "%.2f %.2f", v[i50], v[i99] }'
}

# Ends the script unless the task list answers with every seeded file, so the figures are
# those of the full list.
check_task_list() {
  local got
  got="$(curl -s -H "Cookie: OVAUTH=$session" "$1" | grep -o '"bf-[0-9]*-[0-9]*"' | sort -u | wc -l)"
  if [[ "$got" -ne "$2" ]]; then
    echo "the task list carries $got of $2 files" >&2
    exit 1
  fi
}

report() {
  local label="$1" ours="$2" bare="$3" o50 o99 b50 b99
  read -r o50 o99 <<< "$ours"
  read -r b50 b99 <<< "$bare"
  printf '%-28s ours p50 %8s ms p99 %8s ms | SQL p50 %8s ms p99 %8s ms | ratio p50 %s p99 %s\n' \
    "$label" "$o50" "$o99" "$b50" "$b99" "$(ratio "$o50" "$b50")" "$(ratio "$o99" "$b99")"
}

projects_main() {
  bench_init "${1:-$here/../build}"
  local tasks="${TASKS:-2000}" files="${FILES_PER_TASK:-2}" projects="${PROJECTS:-500}"
  local requests="${REQUESTS:-300}" warm=10
  mkdir -p "$work/node"
  start_server - -
  db="ovbench_$server_pid"
  user_id="$(sql -e "SELECT id FROM users LIMIT 1")"
  project_id="bench-big-project"
  seed_sql "$tasks" "$files" "$projects" | sql

  local base="http://127.0.0.1:$server_port/api/projects" ours_tasks ours_projects
  check_task_list "$base/$project_id/tasks" $((tasks * files))
  ours_tasks="$(http_times "$base/$project_id/tasks" $((requests + warm)) | percentiles "$warm")"
  ours_projects="$(http_times "$base" $((requests + warm)) | percentiles "$warm")"

  task_list_sql > "$work/tasks.sql"
  project_list_sql > "$work/projects.sql"
  local bare_tasks bare_projects
  bare_tasks="$(sql_times "$work/tasks.sql" $((requests + warm)) | percentiles "$warm")"
  bare_projects="$(sql_times "$work/projects.sql" $((requests + warm)) | percentiles "$warm")"

  echo "GET of the project lists on loopback, $requests requests each after $warm, $(nproc) cores"
  report "tasks ($tasks, $files files each)" "$ours_tasks" "$bare_tasks"
  report "projects ($projects)" "$ours_projects" "$bare_projects"
}

projects_main "$@"
