#!/usr/bin/env bash
# The worker loops of two builds against each other: engine_bench's
# TimedWorkerLoop/0, TimedWorkerLoop/1 and CountedWorkerLoop, the two builds'
# programs taking turns ROUNDS times in one run of this script, so that
# whatever else the machine does falls on both alike. Prints each build's
# median ns_per_call per loop and the ratio NEW / BASE (target: at most 1.0).
#
#   bench/worker_loop_ab.sh BASE_BUILD [NEW_BUILD]
#   ROUNDS=15 bench/worker_loop_ab.sh build-base/out build
#
# BASE_BUILD is a build directory of another revision with bench/engine_bench
# built (e.g. `git archive REV | tar -x -C build-base/src`, configured into
# build-base/out); NEW_BUILD defaults to build.
set -euo pipefail
cd "$(dirname "$0")/.."

BASE=${1:?usage: $0 BASE_BUILD [NEW_BUILD]}
NEW=${2:-build}
ROUNDS=${ROUNDS:-9}
FILTER='^(TimedWorkerLoop|CountedWorkerLoop)'
for b in "$BASE" "$NEW"; do
  [ -x "$b/bench/engine_bench" ] || { echo "worker_loop_ab: $b/bench/engine_bench is not built" >&2; exit 2; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One run of build $1's engine_bench: "name ns_per_call" lines into $2.
once() {
  "$1/bench/engine_bench" --benchmark_filter="$FILTER" --benchmark_min_time=0.5 \
    --benchmark_format=json 2>/dev/null |
    python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    print(b["name"], b["ns_per_call"] * 1e9)  # the counter is in seconds a call' >>"$2"
}

for ((r = 1; r <= ROUNDS; r++)); do
  if ((r % 2)); then
    once "$BASE" "$tmp/base"; once "$NEW" "$tmp/new"
  else
    once "$NEW" "$tmp/new"; once "$BASE" "$tmp/base"
  fi
done

python3 - "$tmp/base" "$tmp/new" "$BASE" "$NEW" "$ROUNDS" <<'PY'
import statistics, sys
def load(path):
    out = {}
    for line in open(path):
        name, v = line.split()
        out.setdefault(name, []).append(float(v))
    return out
base, new = load(sys.argv[1]), load(sys.argv[2])
print(f"ns_per_call, median of {sys.argv[5]} runs each, alternating")
print(f"{'loop':<24} {sys.argv[3]:>16} {sys.argv[4]:>16} {'new/base':>9}")
for name in base:
    b, n = statistics.median(base[name]), statistics.median(new[name])
    print(f"{name:<24} {b:16.2f} {n:16.2f} {n / b:9.3f}")
PY
