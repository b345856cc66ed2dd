#!/usr/bin/env bash
# Installs a build tree into a fresh prefix and builds a small C host against
# it twice, with pkg-config and with the CMake package; each host then runs
# with an empty environment (libtolvex and the driver found through the
# install's run paths), reads a tag from a simulated controller and ends
# through the C library's err(3).
#
#   installed-tree.sh BUILD_DIR WORK_DIR [EXTRA_FLAGS]
# EXTRA_FLAGS go to every compile and link (the sanitizer flags of a
# sanitizer build, whose libraries need them in the host too).
set -euo pipefail
build=$1 work=$2 extra=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

fail() { echo "installed-tree: $*" >&2; exit 1; }

# expect NAME STATUS OUTPUT_FILE ERROR_FILE: the run ended through err(3) of
# the C library with the tag's value printed before.
expect() {
  local name=$1 status=$2 out=$3 errs=$4
  [ "$status" -eq 3 ] || { cat "$out" "$errs" >&2; fail "$name: exit status $status, expected 3 (err(3))"; }
  grep -qx 'WM0150 4660' "$out" || { cat "$out" "$errs" >&2; fail "$name: no 'WM0150 4660' read"; }
  grep -q '^log 8 ZIROD> ' "$out" || { cat "$out" >&2; fail "$name: the driver's lines did not reach the sink"; }
  grep -qx 'read_tag: read_tag ends: Success' "$errs" ||
    { cat "$errs" >&2; fail "$name: standard error is not err(3)'s 'read_tag: read_tag ends: Success'"; }
  echo "installed-tree: $name: read WM0150 4660, ended through err(3)"
}

# 1. pkg-config, with the prefix's library directory as the run path.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
libdir=$(pkg-config --variable=libdir dazaraz)
driver=$(pkg-config --variable=driver dazaraz)
[ -f "$driver" ] || fail "pkg-config's driver '$driver' does not exist"
mkdir -p "$work/pc"
# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Wextra -Werror $extra $(pkg-config --cflags dazaraz) \
  -DDAZARAZ_DRIVER="\"$driver\"" "$here/host/read_tag.c" -o "$work/pc/read_tag" \
  $(pkg-config --libs dazaraz) -Wl,-rpath,"$libdir" -ldl
unset PKG_CONFIG_PATH

# The installed dazaraz-sim plays the controller; the port name is short
# (the driver takes at most 11 characters), so the hosts run in $work.
printf '0150 1234\n' >"$work/memory.txt"
cd "$work"
"$prefix/bin/dazaraz-sim" --link ./em2 --memory memory.txt >sim.out 2>sim.err &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [ -e em2 ] && break; sleep 0.1; done
[ -e em2 ] || fail "dazaraz-sim made no link ($(cat sim.err))"
status=0
env -i "$work/pc/read_tag" ./em2 WM0150 >pc.out 2>pc.err || status=$?
expect pkg-config "$status" pc.out pc.err
kill "$sim"
wait "$sim" 2>/dev/null || true
trap - EXIT

# 2. The CMake package, with the controller from the installed simulator library.
cmake -S "$here/host" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror $extra" -DCMAKE_CXX_FLAGS="$extra" \
  -DCMAKE_EXE_LINKER_FLAGS="$extra" >"$work/cmake.log" || { cat "$work/cmake.log" >&2; fail "configure with find_package failed"; }
cmake --build "$work/cmake" >>"$work/cmake.log" || { cat "$work/cmake.log" >&2; fail "build with find_package failed"; }
status=0
"$work/cmake/sim_peer" ./em3 0150 1234 "$work/cmake/read_tag" ./em3 WM0150 >cmake.out 2>cmake.err || status=$?
expect "CMake package" "$status" cmake.out cmake.err
