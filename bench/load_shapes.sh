#!/usr/bin/env bash
# The loader on dumps of every shape wikigen writes (the real dump's, long
# abstracts, many sublinks, many entity references), each against a libexpat
# count and a plain read of the same file, with load_bench; then the real
# shape's dump gzip- and zstd-compressed against gzip -dc and zstd -dc.
#
#   bench/load_shapes.sh                 SIZE=256M ROUNDS=5 by default
#   SIZE=64M ROUNDS=3 bench/load_shapes.sh
#
# Prints load_bench's figures for each; exits 1 when a target is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
SIZE=${SIZE:-256M}
ROUNDS=${ROUNDS:-5}
BUILD=${BUILD:-build}
for tool in gzip zstd; do
  command -v "$tool" >/dev/null || { echo "load_shapes: $tool is not installed" >&2; exit 2; }
done
. bench/lib.sh
bench_build wikigen load_bench

status=0
for shape in wiki long links entities; do
  dump="$tmp/$shape.xml"
  "$BUILD/tools/wikigen" --size "$SIZE" --shape "$shape" -o "$dump"
  echo "== shape $shape"
  packed=()
  if [ "$shape" = wiki ]; then
    gzip -k -6 "$dump"
    zstd -q -k -3 "$dump"
    packed=("$dump.gz" "$dump.zst")
  fi
  # Written back first: the flush of a fresh dump would otherwise run
  # beside the timed rounds and slow them unevenly.
  sync "$dump" "${packed[@]}"
  "$BUILD/bench/load_bench" "$dump" "$ROUNDS" "${packed[@]}" || status=1
  rm -f "$dump" "$dump.gz" "$dump.zst"
done
exit $status
