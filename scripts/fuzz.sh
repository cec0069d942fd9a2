#!/usr/bin/env bash
# Builds the libFuzzer targets (the multipart parser, the eighth-scale JPEG decoder) with clang
# (AddressSanitizer and UBSan) into build-fuzz/ and runs each for a bounded time over its seed
# corpus. Exits non-zero on a crash, leaving the input that caused it under
# build-fuzz/fuzz-artifacts/.
#
#   scripts/fuzz.sh [seconds]   (each target's; default 60)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD

seconds=${1:-60}
if [[ ! $seconds =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi

# GCC 12's <expected> needs a clang whose concepts are complete: 14 is not, 19 is.
CLANG=$(command -v clang-19 || true)
CLANGXX=$(command -v clang++-19 || true)
if [[ -z $CLANG || -z $CLANGXX ]]; then
  echo "fuzz: clang-19 is missing (scripts/install-deps.sh --test installs it)" >&2
  exit 1
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVALIS_FUZZ=ON \
  -DCMAKE_C_COMPILER="$CLANG" -DCMAKE_CXX_COMPILER="$CLANGXX" >/dev/null
cmake --build build-fuzz --target multipart_fuzz jpeg_eighth_fuzz

# New inputs go to a scratch corpus; the committed seeds are only read. The parser's spool
# files go to a scratch directory too, so a crash leaves nothing in the system's.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvalis-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/corpus" "$scratch/jpeg" "$scratch/tmp" build-fuzz/fuzz-artifacts

echo "== fuzzing the multipart parser for ${seconds}s"
TMPDIR="$scratch/tmp" "$ROOT/build-fuzz/tests/fuzz/multipart_fuzz" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -dict="$ROOT/tests/fuzz/multipart.dict" -print_final_stats=1 \
  -artifact_prefix="$ROOT/build-fuzz/fuzz-artifacts/" \
  "$scratch/corpus" "$ROOT/tests/fuzz/corpus/multipart"

echo "== fuzzing the eighth-scale JPEG decoder for ${seconds}s"
"$ROOT/build-fuzz/tests/fuzz/jpeg_eighth_fuzz" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
  -print_final_stats=1 -artifact_prefix="$ROOT/build-fuzz/fuzz-artifacts/" \
  "$scratch/jpeg" "$ROOT/tests/fuzz/corpus/jpeg"
