#!/usr/bin/env bash
# Builds Orvalis and runs every test against throwaway services on loopback.
#
#   scripts/test.sh [--unit] [--no-s3] [--no-smtp]
#     --unit      only the unit tests (ctest -L unit); no services are started
#     --no-s3     do not start radosgw (tests that need S3 then fail for want of their variables)
#     --no-smtp   do not start the SMTP sink
#
# As root on a fresh Debian 12: installs the packages, builds into build/, starts the services into a
# temporary directory, runs ctest, stops the services whatever happens, then checks the layering.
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
stop_services() {
  [[ -n $services_dir ]] || return 0
  bash "$ROOT/scripts/services.sh" stop "$services_dir" || true
  if ((${tests_ok:-0})); then rm -rf "$services_dir"; else echo "== service logs kept in $services_dir"; fi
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

step "tests"
rc=0
ctest_log=$(mktemp "${TMPDIR:-/tmp}/orvalis-ctest.XXXXXX")
failed_list=build/Testing/Temporary/LastTestsFailed.log
first_failures=""
if ! ctest "${ctest_args[@]}" 2>&1 | tee "$ctest_log"; then
  # These tests run against real services on a machine shared with three other tests at a time:
  # what failed runs once more, alone, and only a second failure fails the run. Both lists are
  # printed at the end, so a test that needed the second run is seen.
  first_failures=$(cut -d: -f2 "$failed_list" 2>/dev/null || true)
  tests_rc=1
  if [[ -n $first_failures ]]; then
    step "tests that failed, once more one at a time"
    tests_rc=0
    ctest --test-dir build --output-on-failure --timeout 600 --rerun-failed 2>&1 |
      tee -a "$ctest_log" || tests_rc=$?
  fi
  rc=$tests_rc
fi

if ((!unit_only)); then
  step "fuzz"
  bash scripts/fuzz.sh 60 || rc=$?
fi

# The Release configuration users build must compile too, as they build it: GCC 12 at -O3
# reports false -Wrestrict warnings inside libstdc++'s string code, so warnings are errors only
# in the development build above.
step "release build"
if ! { cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVALIS_WERROR=OFF &&
       cmake --build build-release --target orvalis; }; then
  rc=1
fi
step "deploy" && { bash scripts/check-deploy.sh build-release || rc=1; }

# Library types stay inside src/platform: nothing else may include Beast, MariaDB or hiredis.
step "layering"
pattern='boost/beast|mysql\.h|hiredis'
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  offenders=$(git grep --untracked -lE "$pattern" -- src ':!src/platform' || true)
else
  offenders=$(grep -rlE --exclude-dir=platform "$pattern" src || true)
fi
if [[ -n $offenders ]]; then
  echo "these files include a library that only src/platform may use:" >&2
  echo "$offenders" >&2
  rc=1
fi

# The bottom layers include nothing above them; the one exception is the dependency-free path
# helper (itself standard library only), so the static file server cleans paths by the same rule
# as everyone else.
upward='#include "(app|api|store|shared|config|utils)/'
allowed='#include "utils/paths\.h"'
upward_hits=$(
  {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
      git grep --untracked -nE "$upward" -- src/platform src/domain
    else
      grep -rnE "$upward" src/platform src/domain
    fi
    grep -nHE '#include "' src/utils/paths.h src/utils/paths.cpp
  } | grep -vE "$allowed" || true
)
if [[ -n $upward_hits ]]; then
  echo "src/platform and src/domain may not include from the layers above them:" >&2
  echo "$upward_hits" >&2
  rc=1
fi

# The build and fuzz output above pushes ctest's own summary out of view in a short tail; say
# again which tests failed, each with the end of what it printed.
if [[ -n $first_failures ]]; then
  echo "== tests that failed in the full run:"
  printf '   %s\n' $first_failures
  if ((tests_rc == 0)); then echo "   (each passed when run again alone)"; fi
fi
if [[ -n $first_failures ]] && ((tests_rc != 0)); then
  echo "== tests that failed again"
  while IFS=: read -r _ name; do
    echo "-- $name"
    awk -v name="$name" '
      index($0, ": " name " ") && /Test +#/ { on = 1; next }
      on && /^ *(Start +[0-9]+:|[0-9]+\/[0-9]+ Test +#)/ { on = 0 }
      on { print }' "$ctest_log" | tail -n 25
  done <"$failed_list"
fi
rm -f "$ctest_log"

((rc == 0)) && tests_ok=1
if ((rc == 0)); then echo "== all passed"; else echo "== FAILED (status $rc)" >&2; fi
exit "$rc"
