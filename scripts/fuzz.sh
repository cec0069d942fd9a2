#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UBSan) into build-fuzz/ and runs
# each for a bounded time over its seed corpus (tests/fuzz/corpus/<target>/) and dictionary.
# Exits non-zero on a crash or a broken property, leaving the input that caused it under
# build-fuzz/fuzz-artifacts/.
#
#   scripts/fuzz.sh [seconds] [target...]   (seconds per target, default 60; all targets by
#                                            default; `scripts/fuzz.sh list` names them)
#
# A long run of one target is one command: scripts/fuzz.sh 3600 http_request
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD

# target, seed corpus under tests/fuzz/corpus/ (= for the target's name), largest input,
# dictionary (- for none), what it reads
TARGETS=(
  "multipart = 8192 multipart.dict the multipart form parser"
  "jpeg_eighth jpeg 16384 - the eighth-scale JPEG decoder"
  "http_request = 8192 http_request.dict request line, header fields, length and chunked framing"
  "websocket = 4096 - the websocket frame reader and writer"
  "request_values = 1024 - the request target's path and query, cookies"
  "range = 512 - Range and If-Range"
  "http_date = 64 http_date.dict HTTP dates"
  "sniff = 1024 - the content sniffer"
  "field_reader = 2048 json.dict the JSON field reader"
  "useragent = 1024 - the User-Agent classifier"
  "jwt = 2048 json.dict the document server's tokens"
  "s3_xml = 4096 s3_xml.dict the S3 XML reader"
  "migration_source = 1024 - the migration directory reader"
)

if [[ ${1:-} == list ]]; then
  for t in "${TARGETS[@]}"; do
    read -r name _ _ _ what <<<"$t"
    printf '%-18s %s\n' "$name" "$what"
  done
  exit 0
fi

seconds=${1:-60}
if [[ ! $seconds =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [seconds] [target...]" >&2
  exit 2
fi
shift || true

declare -A chosen=()
for name in "$@"; do
  found=0
  for t in "${TARGETS[@]}"; do
    [[ ${t%% *} == "$name" ]] && found=1
  done
  if [[ $found == 0 ]]; then
    echo "fuzz: no target $name ($0 list names them)" >&2
    exit 2
  fi
  chosen[$name]=1
done

# GCC 12's <expected> needs a clang whose concepts are complete: 14 is not, 19 is.
CLANG=$(command -v clang-19 || true)
CLANGXX=$(command -v clang++-19 || true)
if [[ -z $CLANG || -z $CLANGXX ]]; then
  echo "fuzz: clang-19 is missing (scripts/install-deps.sh --test installs it)" >&2
  exit 1
fi

run=()
for t in "${TARGETS[@]}"; do
  name=${t%% *}
  if [[ ${#chosen[@]} == 0 || -n ${chosen[$name]:-} ]]; then
    run+=("$t")
  fi
done

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVALIS_FUZZ=ON \
  -DCMAKE_C_COMPILER="$CLANG" -DCMAKE_CXX_COMPILER="$CLANGXX" >/dev/null
build=()
for t in "${run[@]}"; do
  build+=("${t%% *}_fuzz")
done
cmake --build build-fuzz --target "${build[@]}"

# New inputs go to a scratch corpus; the committed seeds are only read. Files the targets
# write (spooled parts, migration directories) go to a scratch directory too, so a crash
# leaves nothing in the system's.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvalis-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tmp" build-fuzz/fuzz-artifacts

for t in "${run[@]}"; do
  read -r name corpus maxlen dict what <<<"$t"
  [[ $corpus == = ]] && corpus=$name
  mkdir -p "$scratch/$name"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$maxlen"
        -print_final_stats=1 -artifact_prefix="$ROOT/build-fuzz/fuzz-artifacts/$name-")
  if [[ $dict != - ]]; then
    args+=(-dict="$ROOT/tests/fuzz/$dict")
  fi
  echo "== fuzzing $what ($name) for ${seconds}s"
  TMPDIR="$scratch/tmp" "$ROOT/build-fuzz/tests/fuzz/${name}_fuzz" "${args[@]}" \
    "$scratch/$name" "$ROOT/tests/fuzz/corpus/$corpus"
done
