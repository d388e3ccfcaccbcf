#!/usr/bin/env bash
# Peak memory of a long read-write run against searchbench-server, set
# against what the run must hold: its latencies (8 bytes each, in the
# workers' lists) and its documents.
#
# The documents come from a small big-JSON file, so they share one body and
# each costs exactly its queue entry (two views, 32 bytes) and its id. The
# baseline is the peak of the same read-write run with -d 0: both connection
# sets and worker threads, no document and no latency. The script reports
#
#   bound = baseline + documents + 8 bytes x latencies
#
# and the peak resident set of the real run (/usr/bin/time -f %M). After the
# join each side pours its workers' lists into its latency store, freeing
# each list as it goes, and sorts a copy of the store for the statistics: for
# a moment the latencies are held twice, 8 more bytes each. The script exits
# 1 when the peak passes bound + 8 bytes x latencies + SLACK_MB (allocation
# granularity: 2 MiB blocks for documents and long latency lists).
#
#   bench/rw_memory.sh                 60 seconds, 30 workers a side
#   SECONDS_RUN=10 CONCURRENCY=100 bench/rw_memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_RUN=${SECONDS_RUN:-60}
CONCURRENCY=${CONCURRENCY:-30}
ENGINE=${ENGINE:-redisearch}
SLACK_MB=${SLACK_MB:-16}
BUILD=${BUILD:-build}

[ -x /usr/bin/time ] || { echo "rw_memory: /usr/bin/time is not installed (apt-get install time)" >&2; exit 2; }
. bench/lib.sh
bench_build searchbench searchbench-server

port=$(scripts/free-port)
"$BUILD/searchbench-server" --port "$port" 2>"$tmp/server.log" &
bench_pids+=($!)
for _ in $(seq 200); do
  grep -q ready "$tmp/server.log" 2>/dev/null && break
  sleep 0.05
done
addr=127.0.0.1:$port
json=$tmp/doc.json
printf '%s' '{"title":"river","abstract":"the river delta of a long river"}' >"$json"

# Runs a read-write run of $1 seconds; leaves its tables in $tmp/out.$1 and
# prints its peak resident set in KiB.
run() {
  /usr/bin/time -f %M -o "$tmp/rss.$1" "$BUILD/searchbench" -a "$addr" -e "$ENGINE" \
    -t readwrite -j "$json" -q river -d "$1" -c "$CONCURRENCY" >"$tmp/out.$1" 2>"$tmp/err.$1" ||
    { cat "$tmp/err.$1" >&2; exit 2; }
  tail -n 1 "$tmp/rss.$1"
}

# The SAMPLES cell of the row for action $2 in the tables of $1.
samples() {
  awk -F'|' -v a="$2" '$2 ~ "^ *" a " *$" { gsub(/ /, "", $3); print $3 }' "$1"
}

baseKb=$(run 0)
echo "== read-write run, $SECONDS_RUN s, $CONCURRENCY workers a side, engine $ENGINE" >&2
peakKb=$(run "$SECONDS_RUN")
cat "$tmp/out.$SECONDS_RUN"

docs=$(sed -n 's/.*Successfully loaded \([0-9]*\) documents.*/\1/p' "$tmp/err.$SECONDS_RUN")
writes=$(samples "$tmp/out.$SECONDS_RUN" write)
searches=$(samples "$tmp/out.$SECONDS_RUN" search)
latencies=$((writes + searches))
# Ids are the decimal numbers 0 .. docs-1.
idBytes=$(awk -v n="$docs" 'BEGIN { t = 0; for (d = 1; 10^(d-1) < n; d++) { hi = (10^d < n ? 10^d : n); t += (hi - 10^(d-1)) * d } ; if (n > 0) t += 1; print t }')
docBytes=$((docs * 32 + idBytes + $(stat -c %s "$json")))
latencyBytes=$((latencies * 8))
boundKb=$((baseKb + (docBytes + latencyBytes) / 1024))
statsKb=$((latencies * 8 / 1024))

printf '\n'
printf 'documents         %12d   %10d KiB (entry 32 B + id)\n' "$docs" $((docBytes / 1024))
printf 'latencies         %12d   %10d KiB (8 B each; writes %d, searches %d)\n' \
  "$latencies" $((latencyBytes / 1024)) "$writes" "$searches"
printf 'baseline (-d 0)                  %10d KiB\n' "$baseKb"
printf 'bound                            %10d KiB\n' "$boundKb"
printf 'statistics at the end            %10d KiB (the sorted copy, 8 B a latency)\n' "$statsKb"
printf 'peak resident set                %10d KiB\n' "$peakKb"
if [ "$latencies" -gt 0 ]; then
  awk -v p="$peakKb" -v b="$baseKb" -v d="$docBytes" -v l="$latencies" \
    'BEGIN { printf "per latency       %.1f bytes above baseline and documents\n", (p * 1024 - b * 1024 - d) / l }'
fi
if [ "$peakKb" -gt $((boundKb + statsKb + SLACK_MB * 1024)) ]; then
  echo "rw_memory: peak passes the bound and the statistics by more than $SLACK_MB MiB" >&2
  exit 1
fi
