#!/usr/bin/env bash
# Client cost: searchbench's search run against redis-benchmark sending the
# same FT.SEARCH request to the same RediSearch server at the same
# concurrency, alternating the two. Prints requests per second and CPU time
# (user + system of the whole client process) per request for each, and the
# ratios of the sums (and of the best round of each, for CPU). With two CPUs
# or more the server is pinned to CPU 0 and both clients to CPU 1, so that
# neither client competes with the server for its core.
#
# With --tls the server listens on a TLS port only (certificates from a
# throwaway authority), searchbench runs with -tls and redis-benchmark with
# --tls; connecting (the TLS handshakes) counts in both clients' CPU time.
#
#   bench/client_vs_redis_benchmark.sh [--tls] [rounds] [requests] [connections]
#
# rounds defaults to 3, or 5 with --tls; requests to 200000; connections to 30.
set -euo pipefail
cd "$(dirname "$0")/.."
tls=0
if [ "${1:-}" = --tls ]; then
  tls=1
  shift
fi
rounds=${1:-$((tls ? 5 : 3))}
n=${2:-200000}
c=${3:-30}
BUILD=${BUILD:-build}
. bench/lib.sh
bench_build searchbench
bin=$BUILD/searchbench

port=$(scripts/free-port)
listen=(--port "$port")
cli=(redis-cli -p "$port")
sb_tls=() rb_tls=() over=""
if ((tls)); then
  # A throwaway authority and a server certificate for 127.0.0.1.
  (
    cd "$tmp"
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out ca.key 2>/dev/null
    openssl req -x509 -new -key ca.key -out ca.crt -days 2 -subj "/CN=bench CA" 2>/dev/null
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out server.key 2>/dev/null
    openssl req -new -key server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt \
      -days 2 -extfile server.ext 2>/dev/null
  )
  listen=(--port 0 --tls-port "$port"
    --tls-cert-file "$tmp/server.crt" --tls-key-file "$tmp/server.key"
    --tls-ca-cert-file "$tmp/ca.crt" --tls-auth-clients no)
  cli=(redis-cli --tls --cacert "$tmp/ca.crt" -p "$port")
  sb_tls=(-tls -cacert "$tmp/ca.crt")
  rb_tls=(--tls --cacert "$tmp/ca.crt")
  over=" over TLS"
fi

pin_server=() pin_client=()
if [ "$(nproc)" -ge 2 ]; then pin_server=(taskset -c 0) pin_client=(taskset -c 1); fi
"${pin_server[@]}" redis-server "${listen[@]}" --bind 127.0.0.1 --save "" --appendonly no \
  --dir "$tmp" --loadmodule /usr/lib/redis/modules/redisearch.so --daemonize no \
  --logfile "$tmp/log" &
bench_pids+=($!)
wait_port "$port"

# 1,000 documents; "river" is in 100 of them, so every search returns 10 hits.
"${cli[@]}" FT.CREATE redisearch SCHEMA title TEXT abstract TEXT >/dev/null
for i in $(seq 0 999); do
  word=lake; ((i % 10 == 0)) && word=river
  echo "FT.ADD redisearch doc$i 1.0 FIELDS title \"Title $i\" abstract \"A $word near town $i with a long history\""
done | "${cli[@]}" >/dev/null

cpu() {  # runs a command; prints "<user+sys seconds>" on fd 3, its stdout on stdout
  /usr/bin/time -f '%U %S' -o "$tmp/time" "${pin_client[@]}" "$@"
  awk '{print $1 + $2}' "$tmp/time" >&3
}

printf '%-16s %12s %14s\n' client "requests/s" "CPU us/request"
declare -a sb_rps sb_cpu rb_rps rb_cpu
for r in $(seq 1 "$rounds"); do
  out=$({ cpu "$bin" -a "127.0.0.1:$port" "${sb_tls[@]}" -e redisearch -t search \
    -q river -n "$n" -c "$c" 2>/dev/null; } 3>"$tmp/cpu")
  rps=$(echo "$out" | awk -F'|' '/^\| search/ {gsub(/ /,"",$5); print $5}')
  cpus=$(cat "$tmp/cpu")
  printf '%-16s %12.0f %14.2f\n' searchbench "$rps" "$(echo "$cpus * 1000000 / $n" | bc -l)"
  sb_rps+=("$rps"); sb_cpu+=("$cpus")

  out=$({ cpu redis-benchmark "${rb_tls[@]}" -p "$port" -c "$c" -n "$n" -q \
    FT.SEARCH redisearch river; } 3>"$tmp/cpu")
  rps=$(echo "$out" | tr '\r' '\n' | awk '/requests per second/ {for (i=1;i<=NF;i++) if ($i ~ /^[0-9.]+$/) {print $i; exit}}')
  cpus=$(cat "$tmp/cpu")
  printf '%-16s %12.0f %14.2f\n' redis-benchmark "$rps" "$(echo "$cpus * 1000000 / $n" | bc -l)"
  rb_rps+=("$rps"); rb_cpu+=("$cpus")
done
sum() { local s=0; for v in "$@"; do s=$(echo "$s + $v" | bc -l); done; echo "$s"; }
min() { printf '%s\n' "$@" | sort -g | head -1; }
echo
printf 'searchbench / redis-benchmark%s, requests/s: %.3f\n' "$over" \
  "$(echo "$(sum "${sb_rps[@]}") / $(sum "${rb_rps[@]}")" | bc -l)"
printf 'searchbench / redis-benchmark%s, CPU per request: %.3f (best of each: %.3f)\n' "$over" \
  "$(echo "$(sum "${sb_cpu[@]}") / $(sum "${rb_cpu[@]}")" | bc -l)" \
  "$(echo "$(min "${sb_cpu[@]}") / $(min "${rb_cpu[@]}")" | bc -l)"
