#!/usr/bin/env bash
# The whole capacity search against a server of known capacity: the
# reference server held DELAY on every search (500us: at most 2,000 searches
# a second), searched with -slo GOAL -probe PROBE -warmup WARMUP -c WORKERS.
#
# Prints the capacity found against the server's ceiling (1/DELAY), the
# number of probes, and the search's wall time against the time its probes
# and warm-ups are planned to last (PROBE, three times that for a
# confirmation, each after WARMUP): what the search adds to them (the
# program's start, starting and joining the workers, the figures between
# probes).
# Exits 1 when the search took longer than LIMIT seconds (120).
#
#   bench/capacity_search.sh
#   DELAY=1ms GOAL=p99=10ms PROBE=5 bench/capacity_search.sh
set -euo pipefail
cd "$(dirname "$0")/.."

DELAY=${DELAY:-500us}
GOAL=${GOAL:-p99=5ms}
PROBE=${PROBE:-3}
WARMUP=${WARMUP:-1}
WORKERS=${WORKERS:-8}
LIMIT=${LIMIT:-120}
BUILD=${BUILD:-build}

. bench/lib.sh
bench_build searchbench searchbench-server

port=$(scripts/free-port)
"$BUILD/searchbench-server" --port "$port" --search-delay "$DELAY" 2>"$tmp/server.log" &
bench_pids+=("$!")
wait_port "$port" || { echo "capacity_search: the server did not start" >&2; exit 2; }

echo '{"title":"River delta","abstract":"The river delta"}' >"$tmp/doc.json"
"$BUILD/searchbench" -a "127.0.0.1:$port" -e vesksearch -t write -j "$tmp/doc.json" -n 20 -c 2 \
  >/dev/null 2>&1

start=$(date +%s.%N)
"$BUILD/searchbench" -a "127.0.0.1:$port" -e vesksearch -t search \
  -q '{"query":{"match":{"abstract":"river"}}}' -slo "$GOAL" -probe "$PROBE" -warmup "$WARMUP" \
  -c "$WORKERS" -results "$tmp/capacity.json" >"$tmp/out" 2>"$tmp/err"
end=$(date +%s.%N)
grep -E "capacity probe|capacity:|the goal holds|no rate meets" "$tmp/err" | cut -d' ' -f3-

python3 - "$tmp/capacity.json" "$start" "$end" "$DELAY" "$WARMUP" "$LIMIT" "$PROBE" <<'PY'
import json, re, sys
doc = json.load(open(sys.argv[1]))
start, end = float(sys.argv[2]), float(sys.argv[3])
m = re.fullmatch(r"([0-9.]+)(us|µs|ms|s)", sys.argv[4])
delay = float(m[1]) * {"us": 1e-6, "µs": 1e-6, "ms": 1e-3, "s": 1}[m[2]]
warmup, limit, probe = float(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7])
c = doc["capacity"]
probes = len(c["probes"])
planned = sum(warmup + probe * (3 if p["confirmation"] else 1) for p in c["probes"])
wall = end - start
ceiling = 1 / delay
if c["rate"] is None:
    print(f"verdict {c['verdict']}: no capacity found; the server's ceiling is {ceiling:.0f}/s")
else:
    print(f"verdict {c['verdict']}: capacity {c['rate']}/s of the server's {ceiling:.0f}/s "
          f"(ratio {c['rate'] / ceiling:.3f})")
print(f"{probes} probes; search {wall:.1f} s against its probes' and warm-ups' planned "
      f"{planned:.1f} s (ratio {wall / planned:.3f}); limit {limit:.0f} s")
sys.exit(0 if wall <= limit else 1)
PY
