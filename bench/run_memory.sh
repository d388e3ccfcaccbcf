#!/usr/bin/env bash
# Memory of runs against searchbench-server: what a run holds does not grow
# with its length. A run keeps each latency only while the second it started
# in is open (8 bytes in its worker's log, 16 at a rate), then counts it in
# the run's histogram (one count per distinct whole microsecond), so past
# its documents and connections a run's memory is flat.
#
#   bench/run_memory.sh readwrite   a read-write run of SECONDS_RUN s (60) against
#                                   the same run with -d 0; its peak within the
#                                   baseline, its documents and SLACK_MB
#   bench/run_memory.sh lengths     search runs of -n SHORT (1000000) and -n LONG
#                                   (10000000), closed loop, at -rate RATE (20000),
#                                   and with -queries and -results (RUNS picks
#                                   some of "closed rated queries+results"); each
#                                   LONG peak within LENGTH_MB (5) MiB of its SHORT
#   bench/run_memory.sh soak        a search at full speed for SOAK_SECONDS (600),
#                                   its resident size every SAMPLE_SECONDS (10);
#                                   flat within LENGTH_MB MiB after the first minute
#   bench/run_memory.sh workers     a search of -n WORKERS_N (100000) over -c
#                                   WORKERS (10000) workers: its peak, and with
#                                   BASE_BUILD set the same on that build
#
# Peaks are /usr/bin/time -f %M (KiB). BASE_BUILD names a build directory of
# another revision (e.g. build-base/out, configured and built by hand): the
# lengths and workers modes then run its searchbench on the same commands,
# for the figures of both builds side by side. Each mode exits 1 when its
# check fails.
#
#   bench/run_memory.sh readwrite
#   SECONDS_RUN=10 CONCURRENCY=100 bench/run_memory.sh readwrite
#   RATE=30000 bench/run_memory.sh lengths
#   BASE_BUILD=build-base/out bench/run_memory.sh workers
set -euo pipefail
cd "$(dirname "$0")/.."

MODE=${1:-readwrite}
SECONDS_RUN=${SECONDS_RUN:-60}
CONCURRENCY=${CONCURRENCY:-30}
ENGINE=${ENGINE:-redisearch}
SLACK_MB=${SLACK_MB:-16}
SHORT=${SHORT:-1000000}
LONG=${LONG:-10000000}
RATE=${RATE:-20000}
RUNS=${RUNS:-closed rated queries+results}
LENGTH_MB=${LENGTH_MB:-5}
SOAK_SECONDS=${SOAK_SECONDS:-600}
SAMPLE_SECONDS=${SAMPLE_SECONDS:-10}
WORKERS=${WORKERS:-10000}
WORKERS_N=${WORKERS_N:-100000}
BUILD=${BUILD:-build}
BASE_BUILD=${BASE_BUILD:-}

[ -x /usr/bin/time ] || { echo "run_memory: /usr/bin/time is not installed (apt-get install time)" >&2; exit 2; }
. bench/lib.sh
bench_build searchbench searchbench-server
if [ -n "$BASE_BUILD" ] && [ ! -x "$BASE_BUILD/searchbench" ]; then
  echo "run_memory: $BASE_BUILD/searchbench is not built" >&2
  exit 2
fi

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
printf '%s\n' river delta long "river delta" the >"$tmp/queries.txt"

# The SAMPLES cell of the row for action $2 in the tables of $1.
samples() {
  awk -F'|' -v a="$2" '$2 ~ "^ *" a " *$" { gsub(/ /, "", $3); print $3 }' "$1"
}

# Runs searchbench of build $1 with the arguments after it; prints its peak
# resident set in KiB and leaves its output in $tmp/out and $tmp/err.
peak() {
  local build=$1
  shift
  /usr/bin/time -f %M -o "$tmp/rss" "$build/searchbench" -a "$addr" -e "$ENGINE" "$@" \
    >"$tmp/out" 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 2; }
  tail -n 1 "$tmp/rss"
}

# An index of a few documents for the search modes to search.
index() {
  "$BUILD/searchbench" -a "$addr" -e "$ENGINE" -t write -j "$json" -n 1000 -c 4 \
    >/dev/null 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 2; }
}

mode_readwrite() {
  # The documents come from a small big-JSON file, so they share one body
  # and each costs exactly its queue entry (two views, 32 bytes) and its
  # id. The baseline is the same run with -d 0: both connection sets and
  # worker threads, no document and no latency.
  local baseKb peakKb
  baseKb=$(peak "$BUILD" -t readwrite -j "$json" -q river -d 0 -c "$CONCURRENCY")
  echo "== read-write run, $SECONDS_RUN s, $CONCURRENCY workers a side, engine $ENGINE" >&2
  peakKb=$(peak "$BUILD" -t readwrite -j "$json" -q river -d "$SECONDS_RUN" -c "$CONCURRENCY")
  cat "$tmp/out"
  local docs writes searches latencies idBytes docBytes boundKb
  docs=$(sed -n 's/.*Successfully loaded \([0-9]*\) documents.*/\1/p' "$tmp/err")
  writes=$(samples "$tmp/out" write)
  searches=$(samples "$tmp/out" search)
  latencies=$((writes + searches))
  # Ids are the decimal numbers 0 .. docs-1.
  idBytes=$(awk -v n="$docs" 'BEGIN { t = 0; for (d = 1; 10^(d-1) < n; d++) { hi = (10^d < n ? 10^d : n); t += (hi - 10^(d-1)) * d } ; if (n > 0) t += 1; print t }')
  docBytes=$((docs * 32 + idBytes + $(stat -c %s "$json")))
  boundKb=$((baseKb + docBytes / 1024))
  printf '\n'
  printf 'documents         %12d   %10d KiB (entry 32 B + id)\n' "$docs" $((docBytes / 1024))
  printf 'latencies         %12d   (writes %d, searches %d)\n' "$latencies" "$writes" "$searches"
  printf 'baseline (-d 0)                  %10d KiB\n' "$baseKb"
  printf 'bound                            %10d KiB (baseline and documents)\n' "$boundKb"
  printf 'peak resident set                %10d KiB\n' "$peakKb"
  printf 'above the bound                   %10d KiB (whatever the number of latencies)\n' \
    $((peakKb - boundKb))
  if [ "$peakKb" -gt $((boundKb + SLACK_MB * 1024)) ]; then
    echo "run_memory: peak passes the bound by more than $SLACK_MB MiB" >&2
    return 1
  fi
}

mode_lengths() {
  index
  local ok=0 name args shortKb longKb builds=("$BUILD")
  [ -n "$BASE_BUILD" ] && builds+=("$BASE_BUILD")
  printf '%-28s %-16s %12s %12s %10s\n' run build "-n $SHORT" "-n $LONG" "growth"
  for name in $RUNS; do
    case $name in
      closed) args=(-q river) ;;
      rated) args=(-q river -rate "$RATE") ;;
      "queries+results") args=(-queries "$tmp/queries.txt" -results "$tmp/results.json") ;;
      *) echo "run_memory: no run $name" >&2; exit 2 ;;
    esac
    local b
    for b in "${builds[@]}"; do
      shortKb=$(peak "$b" -t search "${args[@]}" -n "$SHORT" -c "$CONCURRENCY")
      longKb=$(peak "$b" -t search "${args[@]}" -n "$LONG" -c "$CONCURRENCY")
      [ "$(samples "$tmp/out" search)" = "$LONG" ] || { echo "run_memory: the long run did not run $LONG searches" >&2; exit 2; }
      if grep -q "not held" "$tmp/err"; then
        echo "run_memory: $(grep "not held" "$tmp/err" | sed 's/^[0-9/]* [0-9:]* //')" >&2
      fi
      printf '%-28s %-16s %9d KiB %9d KiB %7d KiB\n' "$name" "$b" "$shortKb" "$longKb" $((longKb - shortKb))
      if [ "$b" = "$BUILD" ] && [ $((longKb - shortKb)) -gt $((LENGTH_MB * 1024)) ]; then ok=1; fi
    done
  done
  if [ $ok -ne 0 ]; then
    echo "run_memory: a long run peaks more than $LENGTH_MB MiB above its short one" >&2
    return 1
  fi
}

mode_soak() {
  index
  # Counted runs end only after -n searches: a count no run reaches, ended
  # by SIGINT like a user's Ctrl-C.
  "$BUILD/searchbench" -a "$addr" -e "$ENGINE" -t search -q river -n 18446744073709551615 \
    -c "$CONCURRENCY" >"$tmp/out" 2>"$tmp/err" &
  local pid=$! t rss first=0 min=0 max=0
  bench_pids+=($pid)
  printf '%8s %12s\n' seconds "resident KiB"
  for ((t = SAMPLE_SECONDS; t <= SOAK_SECONDS; t += SAMPLE_SECONDS)); do
    sleep "$SAMPLE_SECONDS"
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
    printf '%8d %12d\n' "$t" "$rss"
    if [ "$t" -gt 60 ]; then
      if [ $first -eq 0 ]; then first=1; min=$rss; max=$rss; fi
      [ "$rss" -lt "$min" ] && min=$rss
      [ "$rss" -gt "$max" ] && max=$rss
    fi
  done
  kill -INT "$pid"
  wait "$pid" || true
  cat "$tmp/out"
  printf 'after the first minute: %d to %d KiB (%d KiB apart); %s searches\n' \
    "$min" "$max" $((max - min)) "$(samples "$tmp/out" search)"
  if [ $((max - min)) -gt $((LENGTH_MB * 1024)) ]; then
    echo "run_memory: the resident size moved more than $LENGTH_MB MiB after the first minute" >&2
    return 1
  fi
}

mode_workers() {
  index
  local b kb builds=("$BUILD")
  [ -n "$BASE_BUILD" ] && builds+=("$BASE_BUILD")
  for b in "${builds[@]}"; do
    kb=$(peak "$b" -t search -q river -n "$WORKERS_N" -c "$WORKERS")
    printf '%-16s -c %d -n %d: peak %d KiB, %s searches\n' "$b" "$WORKERS" "$WORKERS_N" "$kb" \
      "$(samples "$tmp/out" search)"
  done
}

case $MODE in
  readwrite | lengths | soak | workers) "mode_$MODE" ;;
  *) echo "usage: $0 [readwrite|lengths|soak|workers]" >&2; exit 2 ;;
esac
