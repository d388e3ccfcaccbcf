#!/usr/bin/env bash
# Client cost: searchbench's search run against redis-benchmark sending the
# same FT.SEARCH request to the same RediSearch server, alternating the two.
# Prints requests per second and CPU time (user + system of the whole client
# process) per request for each, and the ratios. With two CPUs or more the
# server is pinned to CPU 0 and both clients to CPU 1, so that neither client
# competes with the server for its core.
#
#   bench/client_vs_redis_benchmark.sh [rounds] [requests] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
n=${2:-200000}
c=${3:-30}
bin=build/searchbench
[ -x "$bin" ] || ./scripts/build >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
dir=$(mktemp -d)
pin_server=() pin_client=()
if [ "$(nproc)" -ge 2 ]; then pin_server=(taskset -c 0) pin_client=(taskset -c 1); fi
"${pin_server[@]}" redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$dir" \
  --loadmodule /usr/lib/redis/modules/redisearch.so --daemonize no --logfile "$dir/log" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$dir"' EXIT
until redis-cli -p "$port" ping >/dev/null 2>&1; do sleep 0.05; done

# 1,000 documents; "river" is in 100 of them, so every search returns 10 hits.
redis-cli -p "$port" FT.CREATE redisearch SCHEMA title TEXT abstract TEXT >/dev/null
for i in $(seq 0 999); do
  word=lake; ((i % 10 == 0)) && word=river
  echo "FT.ADD redisearch doc$i 1.0 FIELDS title \"Title $i\" abstract \"A $word near town $i with a long history\""
done | redis-cli -p "$port" >/dev/null

cpu() {  # runs a command; prints "<user+sys seconds>" on fd 3, its stdout on stdout
  /usr/bin/time -f '%U %S' -o "$dir/time" "${pin_client[@]}" "$@"
  awk '{print $1 + $2}' "$dir/time" >&3
}

printf '%-16s %12s %14s\n' client "requests/s" "CPU us/request"
declare -a sb_rps sb_cpu rb_rps rb_cpu
for r in $(seq 1 "$rounds"); do
  out=$({ cpu "$bin" -a "127.0.0.1:$port" -e redisearch -t search -q river -n "$n" -c "$c" 2>/dev/null; } 3>"$dir/cpu")
  rps=$(echo "$out" | awk -F'|' '/^\| search/ {gsub(/ /,"",$5); print $5}')
  cpus=$(cat "$dir/cpu")
  printf '%-16s %12.0f %14.2f\n' searchbench "$rps" "$(echo "$cpus * 1000000 / $n" | bc -l)"
  sb_rps+=("$rps"); sb_cpu+=("$cpus")

  out=$({ cpu redis-benchmark -p "$port" -c "$c" -n "$n" -q FT.SEARCH redisearch river; } 3>"$dir/cpu")
  rps=$(echo "$out" | tr '\r' '\n' | awk '/requests per second/ {for (i=1;i<=NF;i++) if ($i ~ /^[0-9.]+$/) {print $i; exit}}')
  cpus=$(cat "$dir/cpu")
  printf '%-16s %12.0f %14.2f\n' redis-benchmark "$rps" "$(echo "$cpus * 1000000 / $n" | bc -l)"
  rb_rps+=("$rps"); rb_cpu+=("$cpus")
done
sum() { local s=0; for v in "$@"; do s=$(echo "$s + $v" | bc -l); done; echo "$s"; }
echo
printf 'searchbench / redis-benchmark, requests/s: %.3f\n' "$(echo "$(sum "${sb_rps[@]}") / $(sum "${rb_rps[@]}")" | bc -l)"
printf 'searchbench / redis-benchmark, CPU per request: %.3f\n' "$(echo "$(sum "${sb_cpu[@]}") / $(sum "${rb_cpu[@]}")" | bc -l)"
