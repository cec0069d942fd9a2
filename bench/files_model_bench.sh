#!/usr/bin/env bash
# A longer walk of the files model test than CI's: several seeds, many steps each, against the
# test services (scripts/services.sh; its env.sh sourced). Prints per seed the steps walked and
# the time taken, or the failing seed with the shortest step list that shows the divergence.
#
#   bench/files_model_bench.sh [build-dir]   (default: build/ beside this script's parent)
#   SEEDS="1 2 3" (or "random") STEPS=10000 to change the walk.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
test="$build/tests/files_model_test"
[[ -x $test ]] || { echo "missing: $test (build the files_model_test target)" >&2; exit 1; }
: "${OV_TEST_MYSQL_HOST:?source the env.sh of scripts/services.sh first}"

failed=0
for seed in ${SEEDS:-1 2 3 4 5}; do
  start=$(date +%s)
  if out=$(OV_MODEL_SEED=$seed OV_MODEL_STEPS=${STEPS:-10000} "$test" 2>&1); then
    echo "seed $seed: ${STEPS:-10000} steps in $(($(date +%s) - start)) s"
  else
    failed=1
    echo "seed $seed: FAILED after $(($(date +%s) - start)) s"
    grep -v '^{"level"' <<< "$out" | sed -n '/Failure/,/FAILED/p'
  fi
done
exit "$failed"
