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
# ratio, and the server CPU time per request; exits 1 when the median
# FT.SEARCH figure is below the median GET figure.
#
#   bench/server_vs_redis.sh
#   DOCS=100000 REQUESTS=200000 CLIENTS=50 ROUNDS=3 bench/server_vs_redis.sh
set -euo pipefail
cd "$(dirname "$0")/.."

DOCS=${DOCS:-100000}
QUERY_DF=${QUERY_DF:-100}
REQUESTS=${REQUESTS:-200000}
CLIENTS=${CLIENTS:-50}
ROUNDS=${ROUNDS:-3}
BUILD=${BUILD:-build}

for tool in redis-server redis-cli redis-benchmark; do
  command -v "$tool" >/dev/null || { echo "server_vs_redis: $tool is not installed (apt-get install redis-server redis-tools)" >&2; exit 2; }
done
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD" -j2 --target searchbench-server wikigen >/dev/null

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# A loopback port nothing listens on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}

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

sb_port=$(free_port)
"${server_cpu[@]}" "$BUILD/searchbench-server" --port "$sb_port" 2>"$tmp/sb.log" &
sb_pid=$!
pids+=("$sb_pid")
redis_port=$(free_port)
"${server_cpu[@]}" redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
  >"$tmp/redis.log" 2>&1 &
redis_pid=$!
pids+=("$redis_pid")
wait_ready "$sb_port"
wait_ready "$redis_port"

redis-cli -p "$sb_port" FT.CREATE redisearch ON JSON SCHEMA \
  '$.id' AS id TEXT '$.url' AS url TEXT NOINDEX '$.title' AS title TEXT '$.abstract' AS abstract TEXT \
  '$.abstract_len' AS abstract_len NUMERIC '$.url_len' AS url_len NUMERIC '$.title_len' AS title_len NUMERIC >/dev/null
start=$(date +%s.%N)
"$BUILD/bench/wikigen" --docs "$DOCS" --format resp --query-df "$QUERY_DF" 2>"$tmp/gen.err" |
  redis-cli -p "$sb_port" --pipe >"$tmp/pipe.log"
load_s=$(echo "$(date +%s.%N) - $start" | bc)
word=$(awk '/^query-word/ {print $2}' "$tmp/gen.err")
loaded=$(redis-cli -p "$sb_port" DBSIZE)
matches=$(redis-cli -p "$sb_port" FT.SEARCH redisearch "$word" LIMIT 0 0 | head -1)
reply_bytes=$(redis-cli -p "$sb_port" --no-raw FT.SEARCH redisearch "$word" | wc -c)
redis-cli -p "$redis_port" SET 'key:__rand_int__' xxx >/dev/null

printf 'loaded %s documents in %.1f s; query "%s" matches %s of them\n' "$loaded" "$load_s" "$word" "$matches"
printf 'redis-benchmark: %s requests, %s clients, %s rounds%s\n\n' "$REQUESTS" "$CLIENTS" "$ROUNDS" \
  "${server_cpu:+; servers on CPU 0, redis-benchmark on CPU 1}"

# Runs redis-benchmark; prints "<requests per second> <server CPU ticks>".
measure() {
  local port=$1 pid=$2 before after rps
  shift 2
  before=$(cpu_ticks "$pid")
  rps=$("${bench_cpu[@]}" redis-benchmark -p "$port" -n "$REQUESTS" -c "$CLIENTS" --csv "$@" |
    awk -F'"' 'NF > 4 && $4 ~ /^[0-9.]+$/ {r = $4} END {print r}')
  after=$(cpu_ticks "$pid")
  echo "$rps $((after - before))"
}

printf '%-6s %16s %22s %7s\n' round 'GET rps' 'FT.SEARCH rps' ratio
get_all=() ft_all=() get_ticks=0 ft_ticks=0
for r in $(seq "$ROUNDS"); do
  read -r get gt < <(measure "$redis_port" "$redis_pid" -t get)
  read -r ft ftt < <(measure "$sb_port" "$sb_pid" FT.SEARCH redisearch "$word")
  get_all+=("$get") ft_all+=("$ft")
  get_ticks=$((get_ticks + gt)) ft_ticks=$((ft_ticks + ftt))
  printf '%-6s %16.0f %22.0f %7.2f\n' "$r" "$get" "$ft" "$(echo "$ft / $get" | bc -l)"
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
get_med=$(median "${get_all[@]}")
ft_med=$(median "${ft_all[@]}")
ratio=$(echo "$ft_med / $get_med" | bc -l)
tick_us=$(echo "1000000 / $(getconf CLK_TCK)" | bc -l)
total=$((REQUESTS * ROUNDS))
printf '%-6s %16.0f %22.0f %7.2f\n' median "$get_med" "$ft_med" "$ratio"
printf '\nserver CPU per request: redis-server GET %.1f us, searchbench-server FT.SEARCH %.1f us (%s-byte replies)\n' \
  "$(echo "$get_ticks * $tick_us / $total" | bc -l)" "$(echo "$ft_ticks * $tick_us / $total" | bc -l)" "$reply_bytes"
if (( $(echo "$ratio >= 1" | bc -l) )); then
  printf 'searchbench-server FT.SEARCH / redis-server GET = %.2f: at or above redis\n' "$ratio"
else
  printf 'searchbench-server FT.SEARCH / redis-server GET = %.2f: BELOW redis\n' "$ratio"
  exit 1
fi
