#!/usr/bin/env bash
# Writes and reads the same bytes (1 GiB by default) through the local and the S3 file backend
# and prints each beside dd (local) and a hand-signed curl PUT/GET (S3) of the same run, with
# the ratio backend/tool.
#
#   bench/filestore_bench.sh [BUILD_DIR] [SIZE_MIB]
#
# Uses the S3 server named by OV_TEST_S3_ENDPOINT when set; otherwise starts the throwaway
# services under a temporary directory and stops them afterwards. OV_BENCH_DIR picks the
# directory of the local files (default /tmp).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
SIZE="${2:-1024}"
BIN="$BUILD/bench/filestore_bench"

if [[ ! -x $BIN ]]; then
  echo "filestore_bench: build it first: cmake --build $BUILD --target filestore_bench" >&2
  exit 1
fi

SVC=""
cleanup() {
  if [[ -n $SVC ]]; then
    bash "$ROOT/scripts/services.sh" stop "$SVC" >/dev/null 2>&1 || true
    rm -rf "$SVC"
  fi
}
trap cleanup EXIT

if [[ -z ${OV_TEST_S3_ENDPOINT:-} ]]; then
  SVC="$(mktemp -d /tmp/ov-bench-svc.XXXXXX)"
  bash "$ROOT/scripts/services.sh" start --no-smtp "$SVC" >/dev/null
  # shellcheck disable=SC1091
  source "$SVC/env.sh"
fi

"$BIN" --size-mib "$SIZE" --dir "${OV_BENCH_DIR:-/tmp}"
