#!/usr/bin/env bash
# The Debian package as a client machine gets it. Makes the package with
# cpack from a built tree, checks that its Depends line names the package of
# every shared library the programs load (as ldd resolves them here), and the
# files it holds; unpacks it with dpkg-deb -x (nothing is installed) and runs
# the unpacked programs with a bare environment from an empty directory:
# searchbench -h, a write and a search run against the unpacked
# searchbench-server, and searchbench-report on the search's results file.
#
#   tests/package_test.sh BUILD_DIR DUMP [CPACK]
#
# BUILD_DIR holds the three programs already built; DUMP is a small abstract
# dump; CPACK is the cpack to run (default: the one on PATH). Prints "package: ok" and exits 0, or says what failed and exits 1.
set -euo pipefail
build=$(realpath "$1")
dump=$(realpath "$2")
cpack=${3:-cpack}

tmp=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "package: $*" >&2
  exit 1
}

# The package. -B keeps cpack's staging tree and the .deb out of BUILD_DIR.
"$cpack" --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}

# Its dependencies: the owner of every library ldd finds is named in Depends.
dpkg-deb -I "$deb" >"$tmp/info"
depends=$(sed -n 's/^ Depends: //p' "$tmp/info")
[ -n "$depends" ] || { cat "$tmp/info" >&2; fail "no Depends line"; }
grep -q '^ Recommends: ca-certificates$' "$tmp/info" || fail "ca-certificates is not recommended"
dpkg-deb -x "$deb" "$tmp/root"
bin=$tmp/root/usr/bin
: >"$tmp/libs"
for prog in searchbench searchbench-report searchbench-server; do
  [ -x "$bin/$prog" ] || fail "usr/bin/$prog is not in the package"
  ldd "$bin/$prog" >"$tmp/ldd" || fail "ldd $prog failed"
  ! grep -q 'not found' "$tmp/ldd" || { cat "$tmp/ldd" >&2; fail "$prog misses a library"; }
  # The last two parts of the path (x86_64-linux-gnu/libssl.so.3): /lib and
  # /usr/lib are one directory here, and dpkg may know either.
  awk '$2 == "=>" {n = split($3, p, "/"); print p[n-1] "/" p[n]}' "$tmp/ldd" >>"$tmp/libs"
done
mapfile -t libs < <(sort -u "$tmp/libs")
dpkg -S "${libs[@]/#/*/}" >"$tmp/owners" 2>/dev/null || true
# The package names of Depends, one a line, without versions.
tr ',|' '\n' <<<"$depends" | awk '{print $1}' >"$tmp/depends"
for lib in "${libs[@]}"; do
  # "libssl3:amd64: /usr/lib/x86_64-linux-gnu/libssl.so.3", several owners
  # joined by ", "; only paths that end in this library count.
  owners=$(awk -v l="/$lib" 'substr($0, length($0) - length(l) + 1) == l {
             sub(/: \/.*/, ""); n = split($0, o, ", ");
             for (i = 1; i <= n; i++) { sub(/:.*/, "", o[i]); print o[i] } }' "$tmp/owners" | sort -u)
  [ -n "$owners" ] || fail "no Debian package here holds $lib"
  grep -qxF "$owners" "$tmp/depends" ||
    fail "Depends ($depends) names none of ${owners//$'\n'/ }, the package of $lib"
done
# What a client machine is told to look for, whatever the build resolves.
for pkg in 'libssl3(t64)?' 'libisal2' 'libzstd1' 'libstdc\+\+6' 'libc6'; do
  grep -Eqx "$pkg" "$tmp/depends" || fail "Depends lacks $pkg: $depends"
done
for doc in README.md results.schema.json scale-out.md scale-out/job.yaml scale-out/results.yaml; do
  [ -s "$tmp/root/usr/share/doc/searchbench/$doc" ] || fail "usr/share/doc/searchbench/$doc is missing"
done

# The unpacked programs, with nothing of the build tree or this shell around.
mkdir "$tmp/run"
cd "$tmp/run"
run() { env -i PATH=/usr/bin:/bin "$@"; }

rc=0
run "$bin/searchbench" -h >"$tmp/h.out" 2>"$tmp/h.err" || rc=$?
[ $rc = 2 ] && grep -q "^Usage of $bin/searchbench:" "$tmp/h.err" && grep -q -- '-results' "$tmp/h.err" ||
  { cat "$tmp/h.err" >&2; fail "searchbench -h: status $rc, not the usage text"; }

env -i "$bin/searchbench-server" --port 0 --bind 127.0.0.1 2>"$tmp/server.log" &
server=$!
port=""
for _ in $(seq 600); do  # up to 30 s on a loaded machine
  port=$(sed -n 's/.*ready on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$tmp/server.log")
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
[ -n "$port" ] || { cat "$tmp/server.log" >&2; fail "searchbench-server did not start"; }
addr=127.0.0.1:$port

run "$bin/searchbench" -a "$addr" -e redisearch -t write -f "$dump" -n 1000 -c 2 \
  >"$tmp/write.out" 2>"$tmp/write.err" || { cat "$tmp/write.err" >&2; fail "write run failed"; }
run "$bin/searchbench" -a "$addr" -e redisearch -t search -q river -n 300 -c 2 \
  -results search.json >"$tmp/search.out" 2>"$tmp/search.err" ||
  { cat "$tmp/search.err" >&2; fail "search run failed"; }
grep -Eq '^\| search +\| +300 \|' "$tmp/search.out" ||
  { cat "$tmp/search.out" >&2; fail "the search table has no row of 300 samples"; }

run "$bin/searchbench-report" -o report.html search.json 2>"$tmp/report.err" ||
  { cat "$tmp/report.err" >&2; fail "searchbench-report failed"; }
grep -q '^ \* Chart\.js v' report.html || fail "report.html has no embedded Chart.js"

echo "package: ok ($(basename "$deb"); Depends: $depends)"
