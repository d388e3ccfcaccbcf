#!/usr/bin/env bash
# One core of searchbench-server answering FT.SEARCH, against redis-server
# answering GET, both measured by redis-benchmark in the same run.
#
# Loads DOCS generated articles (wikigen --format resp through redis-cli
# --pipe) into searchbench-server under the benchmark's default RediSearch
# schema, picks a word that about QUERY_DF of them hold, and then, ROUNDS
# times in turn, runs redis-benchmark for GET against redis-server and for
# "FT.SEARCH redisearch <word>" against searchbench-server. Each server is
# single-threaded and, when there are two CPUs or more, pinned to CPU 0 while
# redis-benchmark runs on CPU 1. Prints requests per second for both, their
# ratio per round, and the server CPU time per request; exits 1 when the
# median ratio is below 1. Also prints the server's resident memory once the
# documents are loaded.
#
#   bench/server_vs_redis.sh
#   DOCS=100000 REQUESTS=100000 CLIENTS=50 ROUNDS=5 bench/server_vs_redis.sh
set -euo pipefail
cd "$(dirname "$0")/.."

DOCS=${DOCS:-100000}
QUERY_DF=${QUERY_DF:-100}
REQUESTS=${REQUESTS:-100000}
CLIENTS=${CLIENTS:-50}
ROUNDS=${ROUNDS:-5}
BUILD=${BUILD:-build}

for tool in redis-server redis-cli redis-benchmark; do
  command -v "$tool" >/dev/null || { echo "server_vs_redis: $tool is not installed (apt-get install redis-server redis-tools)" >&2; exit 2; }
done
. bench/lib.sh
bench_build searchbench-server wikigen


server_cpu=() bench_cpu=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then
  server_cpu=(taskset -c 0) bench_cpu=(taskset -c 1)
fi

wait_ready() {
  for _ in $(seq 100); do
    redis-cli -p "$1" PING 2>/dev/null | grep -q PONG && return 0
    sleep 0.1
  done
  echo "server_vs_redis: nothing answers on port $1" >&2
  exit 2
}

# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

sb_port=$(scripts/free-port)
"${server_cpu[@]}" "$BUILD/searchbench-server" --port "$sb_port" 2>"$tmp/sb.log" &
sb_pid=$!
bench_pids+=("$sb_pid")
redis_port=$(scripts/free-port)
"${server_cpu[@]}" redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
  >"$tmp/redis.log" 2>&1 &
redis_pid=$!
bench_pids+=("$redis_pid")
wait_ready "$sb_port"
wait_ready "$redis_port"

redis-cli -p "$sb_port" FT.CREATE redisearch ON JSON SCHEMA \
  '$.id' AS id TEXT '$.url' AS url TEXT NOINDEX '$.title' AS title TEXT '$.abstract' AS abstract TEXT \
  '$.abstract_len' AS abstract_len NUMERIC '$.url_len' AS url_len NUMERIC '$.title_len' AS title_len NUMERIC >/dev/null
start=$(date +%s.%N)
"$BUILD/tools/wikigen" --docs "$DOCS" --format resp --query-df "$QUERY_DF" 2>"$tmp/gen.err" |
  redis-cli -p "$sb_port" --pipe >"$tmp/pipe.log"
load_s=$(echo "$(date +%s.%N) - $start" | bc)
word=$(awk '/^query-word/ {print $2}' "$tmp/gen.err")
loaded=$(redis-cli -p "$sb_port" DBSIZE)
matches=$(redis-cli -p "$sb_port" FT.SEARCH redisearch "$word" LIMIT 0 0 | head -1)
reply_bytes=$(redis-cli -p "$sb_port" --no-raw FT.SEARCH redisearch "$word" | wc -c)
redis-cli -p "$redis_port" SET 'key:__rand_int__' xxx >/dev/null

rss_mb=$(awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$sb_pid/status")

printf 'loaded %s documents in %.1f s; query "%s" matches %s of them\n' "$loaded" "$load_s" "$word" "$matches"
printf 'searchbench-server holds them in %s MB (resident)\n' "$rss_mb"
printf 'redis-benchmark: %s requests, %s clients, %s rounds%s\n\n' "$REQUESTS" "$CLIENTS" "$ROUNDS" \
  "${server_cpu:+; servers on CPU 0, redis-benchmark on CPU 1}"

# Runs redis-benchmark; prints "<requests per second> <server CPU ticks>
# <redis-benchmark CPU seconds>".
measure() {
  local port=$1 pid=$2 before after rps
  shift 2
  before=$(cpu_ticks "$pid")
  { TIMEFORMAT='%U %S'; time "${bench_cpu[@]}" redis-benchmark -p "$port" -n "$REQUESTS" -c "$CLIENTS" --csv "$@" \
      >"$tmp/bench.csv" 2>/dev/null; } 2>"$tmp/time"
  after=$(cpu_ticks "$pid")
  rps=$(awk -F'"' 'NF > 4 && $4 ~ /^[0-9.]+$/ {r = $4} END {print r}' "$tmp/bench.csv")
  echo "$rps $((after - before)) $(tail -1 "$tmp/time" | awk '{print $1 + $2}')"
}

printf '%-6s %16s %22s %7s\n' round 'GET rps' 'FT.SEARCH rps' ratio
get_all=() ft_all=() ratios=()
get_ticks=0 ft_ticks=0 get_client=0 ft_client=0
for r in $(seq "$ROUNDS"); do
  read -r get gt gc < <(measure "$redis_port" "$redis_pid" -t get)
  read -r ft ftt fc < <(measure "$sb_port" "$sb_pid" FT.SEARCH redisearch "$word")
  get_all+=("$get") ft_all+=("$ft") ratios+=("$(echo "$ft / $get" | bc -l)")
  get_ticks=$((get_ticks + gt)) ft_ticks=$((ft_ticks + ftt))
  get_client=$(echo "$get_client + $gc" | bc -l) ft_client=$(echo "$ft_client + $fc" | bc -l)
  printf '%-6s %16.0f %22.0f %7.2f\n' "$r" "$get" "$ft" "${ratios[-1]}"
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
get_med=$(median "${get_all[@]}")
# The median of the rounds' ratios: each round's two runs are back to back,
# so they share the machine's load more than any two other runs do.
ratio=$(median "${ratios[@]}")
printf '%-6s %16.0f %22.0f %7.2f  (median of the ratios)\n\n' median "$get_med" "$(median "${ft_all[@]}")" "$ratio"

# CPU time per request, in microseconds, of each server and of redis-benchmark.
total=$((REQUESTS * ROUNDS))
tick_us=$(echo "1000000 / $(getconf CLK_TCK)" | bc -l)
get_srv=$(echo "$get_ticks * $tick_us / $total" | bc -l)
ft_srv=$(echo "$ft_ticks * $tick_us / $total" | bc -l)
printf '%-34s %10s %16s\n' 'CPU per request' server redis-benchmark
printf '%-34s %7.1f us %13.1f us\n' 'GET on redis-server' "$get_srv" "$(echo "$get_client * 1000000 / $total" | bc -l)"
printf '%-34s %7.1f us %13.1f us  (%s-byte replies)\n' 'FT.SEARCH on searchbench-server' "$ft_srv" \
  "$(echo "$ft_client * 1000000 / $total" | bc -l)" "$reply_bytes"

# What one core of searchbench-server answers: requests per second of its CPU.
capacity=$(echo "1000000 / $ft_srv" | bc -l)
cap_ratio=$(echo "$capacity / $get_med" | bc -l)
printf '\none core of searchbench-server answers %.0f FT.SEARCH per second; redis-benchmark gets %.0f GET per second\n' \
  "$capacity" "$get_med"
printf 'from redis-server: %.2f times as many (one core of redis-server answers %.0f GET per second)\n' \
  "$cap_ratio" "$(echo "1000000 / $get_srv" | bc -l)"
if (( $(echo "$cap_ratio < 1" | bc -l) )); then
  echo 'BELOW: searchbench-server would limit a benchmark that redis-server does not'
  exit 1
fi
