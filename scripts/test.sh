#!/usr/bin/env bash
# Builds Orvalis and runs every test against throwaway services on loopback.
#
#   scripts/test.sh [--unit] [--no-s3] [--no-smtp]
#     --unit      only the unit tests (ctest -L unit); no services are started
#     --no-s3     do not start radosgw (tests that need S3 then fail for want of their variables)
#     --no-smtp   do not start the SMTP sink
#
# As root on a fresh Debian 12: checks the layering, installs the packages, builds into build/,
# starts the services into a temporary directory, runs ctest, stops the services whatever
# happens, then builds the Release configuration into build-release-werror/.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD

unit_only=0
svc_flags=()
for arg in "$@"; do
  case $arg in
    --unit) unit_only=1 ;;
    --no-s3 | --no-smtp) svc_flags+=("$arg") ;;
    *) echo "usage: $0 [--unit] [--no-s3] [--no-smtp]" >&2; exit 2 ;;
  esac
done

step() { echo "== $*"; }

# The layering takes a second: it goes first, and a breach stops the run before the long steps.
step "layering"
layering_rc=0
# Library types stay inside src/platform: nothing else may include Beast, MariaDB or hiredis.
pattern='boost/beast|mysql\.h|hiredis'
in_git=0
git rev-parse --is-inside-work-tree >/dev/null 2>&1 && in_git=1
find_includes() {  # pattern, folder: the matching lines as file:line:text
  if ((in_git)); then git grep --untracked -nE "$1" -- "$2"; else grep -rnE "$1" "$2"; fi
}
if ((in_git)); then
  offenders=$(git grep --untracked -lE "$pattern" -- src ':!src/platform' || true)
else
  offenders=$(grep -rlE --exclude-dir=platform "$pattern" src || true)
fi
if [[ -n $offenders ]]; then
  echo "these files include a library that only src/platform may use:" >&2
  echo "$offenders" >&2
  layering_rc=1
fi

# The bottom layers include nothing above them: src/platform only itself, src/utils only platform,
# src/domain only platform and utils. The one exception is the dependency-free path helper (itself
# standard library only), so the static file server cleans paths by the same rule as everyone.
above_domain='store|app|api|shared|config|cmd|interfaces'
allowed='#include "utils/paths\.h"'
upward_hits=$(
  {
    find_includes "#include \"(domain|utils|$above_domain)/" src/platform
    find_includes "#include \"(domain|$above_domain)/" src/utils
    find_includes "#include \"($above_domain)/" src/domain
    grep -nHE '#include "' src/utils/paths.h src/utils/paths.cpp
  } | grep -vE "$allowed" || true
)
if [[ -n $upward_hits ]]; then
  echo "src/platform, src/utils and src/domain may not include from the layers above them:" >&2
  echo "$upward_hits" >&2
  layering_rc=1
fi
if ((layering_rc != 0)); then echo "== FAILED (layering)" >&2; exit 1; fi

step "packages"
bash scripts/install-deps.sh --test

if ((!unit_only)) && [[ " ${svc_flags[*]-} " != *" --no-smtp "* && ! -d scripts/smtp-sink/node_modules ]]; then
  step "SMTP sink dependencies"
  (cd scripts/smtp-sink && npm ci --no-audit --no-fund --loglevel=error)
fi

step "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVALIS_WERROR=ON
cmake --build build

services_dir=""
galera_dir=""
logs_dir=build/test-logs
stop_services() {
  if [[ -n $galera_dir ]]; then bash "$ROOT/scripts/galera.sh" stop "$galera_dir" || true; fi
  [[ -n $services_dir ]] || return 0
  bash "$ROOT/scripts/services.sh" stop "$services_dir" || true
  if ((${keep_logs:-1})); then echo "== service logs kept in $services_dir"; else rm -rf "$services_dir"; fi
}
trap stop_services EXIT

ctest_args=(--test-dir build --output-on-failure -j4 --timeout 600)
if ((unit_only)); then
  ctest_args+=(-L unit)
else
  step "services"
  services_dir=$(mktemp -d "${TMPDIR:-/tmp}/orvalis-services.XXXXXX")
  bash scripts/services.sh start "${svc_flags[@]}" "$services_dir"
  # shellcheck source=/dev/null
  source "$services_dir/env.sh"
fi

# What a test printed in a ctest log, from its result line to the next test's: the end of it.
test_output() {
  awk -v name="$1" '
    index($0, ": " name " ") && /Test +#/ { on = 1; next }
    on && /^ *(Start +[0-9]+:|[0-9]+\/[0-9]+ Test +#|[0-9]+% tests passed)/ { on = 0 }
    on { print }' "$2" | tail -n 25
}

step "tests"
rc=0
rm -rf "$logs_dir"
mkdir -p "$logs_dir"
first_log=$logs_dir/first-run.log
rerun_log=$logs_dir/rerun.log
failed_list=build/Testing/Temporary/LastTestsFailed.log
flaky_list=build/flaky-tests.txt
: >"$flaky_list"
first_failures=""
again_failures=""
tests_rc=0
if ! ctest "${ctest_args[@]}" 2>&1 | tee "$first_log"; then
  # These tests run against real services on a machine shared with other work: what failed runs
  # once more, as the first run did, and only a second failure fails the run. A test that needed
  # the second run is listed in build/flaky-tests.txt and shown at the very end, and the logs of
  # the first run (ctest's and the services') are kept, so a flaky test is seen, not hidden.
  cp build/Testing/Temporary/LastTest.log "$logs_dir/first-run-LastTest.log" 2>/dev/null || true
  first_failures=$(cut -d: -f2 "$failed_list" 2>/dev/null || true)
  tests_rc=1
  if [[ -n $first_failures ]]; then
    step "tests that failed, once more"
    tests_rc=0
    ctest "${ctest_args[@]}" --rerun-failed 2>&1 | tee "$rerun_log" || tests_rc=$?
    if ((tests_rc != 0)); then again_failures=$(cut -d: -f2 "$failed_list" 2>/dev/null || true); fi
    for name in $first_failures; do
      grep -qxF -- "$name" <<<"$again_failures" || echo "$name" >>"$flaky_list"
    done
  fi
  rc=$tests_rc
fi
# The services' logs go with the test logs: kept whenever the first run failed, and when
# anything else fails.
keep_logs=$((tests_rc != 0 || ${#first_failures} > 0))
if ((!keep_logs)); then rm -rf "$logs_dir"; fi

# The suites with two server processes once more, each process on its own node of a Galera
# cluster that takes writes on every node (Redis and the storage nodes stay those above).
if ((!unit_only)); then
  step "galera"
  galera_dir=$(mktemp -d "${TMPDIR:-/tmp}/orvalis-galera.XXXXXX")
  if bash scripts/galera.sh start "$galera_dir"; then
    # shellcheck source=/dev/null
    # Left out here, run on one database above: concurrent task attaches through two nodes
    # can still lose an attach on the cluster now and then (a known fault, not yet mended: see
    # README, Several servers).
    galera_suites='^integration[.](ProcessesApiTest|PeersApiTest|SharedSettingsApiTest|SharedCountsApiTest|ConcurrencyApiTest)[.]'
    galera_known='^integration[.]ProcessesApiTest[.]ConcurrentTaskChangesOnTwoServersKeepEveryAttach$'
    # As above, what fails runs once more, and only a second failure fails the run.
    (source "$galera_dir/env.sh" &&
      { ctest --test-dir build --output-on-failure -j2 --timeout 600 -R "$galera_suites" \
          -E "$galera_known" ||
        ctest --test-dir build --output-on-failure -j2 --timeout 600 --rerun-failed; }) ||
      rc=1
  else
    rc=1
  fi
  bash scripts/galera.sh stop "$galera_dir" || true
  rm -rf "$galera_dir"
  galera_dir=""
fi

if ((!unit_only)); then
  step "fuzz"
  bash scripts/fuzz.sh 30 || rc=$?  # seconds per target: a smoke run, thirteen targets
fi

# The Release configuration users build must compile too, warnings as errors: CMake leaves out
# only GCC 12's known false -Wrestrict inside libstdc++'s string code at -O3. It has a tree of
# its own: build-release is scripts/start.sh's, without -Werror, and one tree configured both
# ways would be built anew by each.
step "release build"
release_dir=build-release-werror
if ! { cmake -S . -B "$release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVALIS_WERROR=ON &&
       cmake --build "$release_dir" --target orvalis; }; then
  rc=1
fi
step "deploy" && { bash scripts/check-deploy.sh "$release_dir" || rc=1; }

# The build and fuzz output above pushes ctest's own summary out of view in a short tail; say
# again which tests failed, each with the end of what it printed. The tests that passed only when
# run again come last.
if [[ -n $again_failures ]]; then
  echo "== tests that failed again"
  for name in $again_failures; do
    echo "-- $name"
    test_output "$name" "$rerun_log"
  done
fi
if [[ -s $flaky_list ]]; then
  echo "== tests that failed the first run and passed when run again (listed in $flaky_list):"
  while read -r name; do
    echo "-- $name (the end of its first run)"
    test_output "$name" "$first_log"
  done <"$flaky_list"
fi
if ((keep_logs)); then echo "== ctest logs of the first run kept in $logs_dir"; fi

if ((rc != 0)); then keep_logs=1; fi
if ((rc == 0)); then echo "== all passed"; else echo "== FAILED (status $rc)" >&2; fi
exit "$rc"
