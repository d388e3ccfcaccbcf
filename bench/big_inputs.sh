#!/usr/bin/env bash
# Loading time and peak memory for very large inputs, at the sizes the suite
# cannot afford (tests/input_faults_test.cc runs the same paths smaller):
#
#   text    TEXT_MB MiB of text without any markup, streamed through a FIFO
#           (no disk; a source of unknown size): loads no document
#   chunk   one article whose abstract is a single CHUNK_MB MiB text chunk
#   json    a JSON_MB MB big JSON file, loaded as JSON_DOCS documents
#
# Each run targets a plain redis-server, which refuses the index creation
# ("unknown command"), so the program stops right after loading and the
# figures are the loader's alone: wall seconds to the end, documents loaded,
# peak resident set (/usr/bin/time -f %M) and that peak per input byte.
#
# Targets, one PASS or FAIL line each (exit status 1 when one fails): the
# markup-free text within 100 MB whatever its size (text outside any article
# is dropped as it streams), and the single chunk, a 256 MiB abstract, within
# 2.5 times the input.
#
#   bench/big_inputs.sh
#   TEXT_MB=4096 bench/big_inputs.sh
set -euo pipefail
cd "$(dirname "$0")/.."

TEXT_MB=${TEXT_MB:-1024}
CHUNK_MB=${CHUNK_MB:-256}
JSON_MB=${JSON_MB:-200}
JSON_DOCS=${JSON_DOCS:-100000}
BUILD=${BUILD:-build}

for tool in redis-server /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "big_inputs: $tool is not installed" >&2; exit 2; }
done
. bench/lib.sh
bench_build searchbench

port=$(scripts/free-port)
redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$tmp" \
  --logfile "$tmp/redis.log" --daemonize no &
bench_pids+=($!)
wait_port "$port"

# Loads $3 (flag $2, -n $4) and prints one line of figures for $1, an input
# of $5 bytes; leaves the peak in KiB in $rss.
rss=0
load() {
  local name=$1 flag=$2 path=$3 n=$4 bytes=$5 start end
  start=$(date +%s.%N)
  /usr/bin/time -f %M -o "$tmp/rss" "$BUILD/searchbench" -a "127.0.0.1:$port" -e redisearch \
    -t write "$flag" "$path" -n "$n" -c 1 >/dev/null 2>"$tmp/err" || true
  end=$(date +%s.%N)
  grep -q "unknown command" "$tmp/err" || { echo "big_inputs: $name did not load:" >&2; cat "$tmp/err" >&2; exit 1; }
  local docs
  docs=$(sed -n 's/.*Successfully loaded \([0-9]*\) documents.*/\1/p' "$tmp/err")
  rss=$(tail -n 1 "$tmp/rss")
  awk -v name="$name" -v mb="$((bytes / 1048576))" -v s="$start" -v e="$end" -v docs="$docs" \
    -v rss="$rss" -v bytes="$bytes" 'BEGIN {
      printf "%-6s %8d MiB %8.2f s %9d docs %9d KiB peak  %5.2f x input\n",
        name, mb, e - s, docs, rss, rss * 1024 / bytes }'
}

printf '%-6s %12s %10s %14s %14s\n' input size time loaded "peak RSS"

textBytes=$((TEXT_MB * 1048576))
mkfifo "$tmp/text"
yes 'lorem ipsum dolor sit amet, consectetur adipiscing elit' | head -c "$textBytes" >"$tmp/text" &
load text -f "$tmp/text" 10 "$textBytes"
wait $! 2>/dev/null || true
textRss=$rss

chunkBytes=$((CHUNK_MB * 1048576))
{
  printf '<feed><doc><title>Huge</title><url>/wiki/Huge</url><abstract>'
  (yes 'one long abstract without markup' || true) | head -c "$chunkBytes"
  printf '</abstract></doc></feed>\n'
} >"$tmp/chunk.xml"
chunkSize=$(stat -c %s "$tmp/chunk.xml")
load chunk -f "$tmp/chunk.xml" 10 "$chunkSize"
rm -f "$tmp/chunk.xml"
chunkRss=$rss

jsonBytes=$((JSON_MB * 1000000))
{
  printf '{"title":"big","abstract":"'
  (yes 'river delta mountain range lake valley' || true) | head -c $((jsonBytes - 31))
  printf '"}'
} >"$tmp/big.json"
load json -j "$tmp/big.json" "$JSON_DOCS" "$(stat -c %s "$tmp/big.json")"

ok=0
check() {
  if [ "$1" = 1 ]; then echo "PASS  $2"; else echo "FAIL  $2"; ok=1; fi
}
check "$(awk -v r="$textRss" 'BEGIN { print (r * 1024 <= 100e6) }')" \
  "markup-free text through a pipe within 100 MB (peak $((textRss / 1024)) MiB)"
check "$(awk -v r="$chunkRss" -v b="$chunkSize" 'BEGIN { print (r * 1024 <= 2.5 * b) }')" \
  "single text chunk within 2.5 x its size"
exit $ok
