#!/usr/bin/env bash
# The thumbnail of a 24-megapixel JPEG (6000 x 4000, made here with the vips command) as the
# upload makes it, beside vipsthumbnail on the same file; prints the times, the ratios (against
# the whole command and against the command less its start-up) and the peak memory of each.
#
#   bench/thumbnail_bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
ROUNDS="${2:-5}"
BIN="$BUILD/bench/thumbnail_bench"

for tool in "$BIN" "$(command -v vips || true)" "$(command -v vipsthumbnail || true)"; do
  if [[ -z $tool || ! -x $tool ]]; then
    echo "thumbnail_bench: missing ${tool:-vips or vipsthumbnail} (build the bench, install" \
      "libvips-tools)" >&2
    exit 1
  fi
done

WORK="$(mktemp -d /tmp/ov-thumb-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

# Detail everywhere, as in a sharp photo: noise compresses badly and decodes at full cost.
vips gaussnoise "$WORK/noise.v" 6000 4000 --mean 128 --sigma 60
vips bandjoin "$WORK/noise.v $WORK/noise.v $WORK/noise.v" "$WORK/rgb.v"
vips copy "$WORK/rgb.v" "$WORK/photo.jpg[Q=90]"
vips crop "$WORK/rgb.v" "$WORK/tiny.jpg" 0 0 64 64
rm -f "$WORK/noise.v" "$WORK/rgb.v"
echo "picture: $(vipsheader "$WORK/photo.jpg"), $(($(stat -c %s "$WORK/photo.jpg") / 1024)) KiB"

"$BIN" "$WORK/photo.jpg" "$ROUNDS" "$WORK/tiny.jpg"
