# Shared by the bench scripts. Source it after cd-ing to the project root
# with BUILD set: it makes $tmp (removed at exit), kills and reaps every pid
# in bench_pids at exit, and offers bench_build and wait_port. A port to start
# a server on comes from scripts/free-port, as in scripts/demo.

# Builds the named targets into $BUILD (Release), configuring it first.
bench_build() {
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$BUILD" -j2 --target "$@" >/dev/null
}

tmp=$(mktemp -d)
bench_pids=()
bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap bench_cleanup EXIT

# Waits (10 s at most) until something accepts connections on port $1.
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
