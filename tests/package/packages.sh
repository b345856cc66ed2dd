#!/usr/bin/env bash
# The packages, as a user gets them. Builds the `package` preset and makes
# the .deb packages and the two Windows zip bundles with CPack, then:
#   - checks each bundle's files, and the import and export tables of its
#     DLLs and of dazaraz.exe;
#   - checks the .deb packages' files and dependencies, installs them with
#     apt-get, runs `dazaraz demo` from the installed tools, builds a C host
#     against the installed development files with pkg-config and runs it
#     against the installed dazaraz-sim, and removes the packages again,
#     checking that nothing of theirs is left.
# This changes the machine (as root): it is a step of its own in
# scripts/test.sh, not a test of the ctest suite. Exit status 77 (skipped)
# when not run as root or without dpkg-dev.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
build=$source_dir/build/package
packages=$build/packages
version=$(sed -n 's/^project(DAZARAZ VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
fail() { echo "packages: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || { echo "packages: skipped: installing packages needs root"; exit 77; }
command -v dpkg-shlibdeps >/dev/null || { echo "packages: skipped: needs dpkg-dev (dpkg-shlibdeps)"; exit 77; }
for p in libdazaraz1 libdazaraz-dev dazaraz-tools; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    fail "$p is installed already; this test installs and removes it, so remove it first"
  fi
done

rm -rf "$packages"
cmake --workflow --preset package
cmake --build --preset package --target windows_bundles

work=$(mktemp -d /tmp/dazaraz-packages.XXXXXX)
installed=no
cleanup() {
  if [ "$installed" = yes ]; then
    apt-get purge -y -qq libdazaraz1 libdazaraz-dev dazaraz-tools >/dev/null 2>&1 || true
  fi
  if [ -n "${sim:-}" ]; then kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# 1. The Windows bundles.
for arch in i686 x86_64; do
  zip=$packages/dazaraz-$version-windows-$arch.zip
  [ -f "$zip" ] || fail "no bundle $zip"
  top=dazaraz-$version-windows-$arch
  expected=$(printf '%s\n' "$top/README-windows.txt" "$top/bin/DAZARAZ.dll" "$top/bin/TOLVEX.DLL" \
    "$top/bin/dazaraz.exe" "$top/include/dazaraz/host_records.h" "$top/include/dazaraz/tolvex.h" | sort)
  actual=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
  [ "$actual" = "$expected" ] || fail "$zip holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
  unzip -q "$zip" -d "$work/$arch"
  bin=$work/$arch/$top/bin
  cmake -DOBJDUMP="$arch-w64-mingw32-objdump" -DDLL="$bin/DAZARAZ.dll" -DTOLVEX="$bin/TOLVEX.DLL" \
    -DARCH="$arch" -P windows/CheckDllTables.cmake
  cmake -DOBJDUMP="$arch-w64-mingw32-objdump" -DEXE="$bin/dazaraz.exe" -P tests/wine/CheckExeImports.cmake
  file "$bin/DAZARAZ.dll" | grep -q "$( [ $arch = i686 ] && echo 'Intel 80386' || echo 'x86-64')" ||
    fail "$bin/DAZARAZ.dll is not a $arch DLL: $(file "$bin/DAZARAZ.dll")"
  echo "packages: $(basename "$zip"): files and DLL tables as expected"
done

# 2. The .deb packages: files and dependencies.
runtime=$packages/libdazaraz1_${version}_amd64.deb
dev=$packages/libdazaraz-dev_${version}_amd64.deb
tools=$packages/dazaraz-tools_${version}_amd64.deb
for deb in "$runtime" "$dev" "$tools"; do [ -f "$deb" ] || fail "no package $deb"; done
# has_file DEB PATH: PATH with LIB/ standing for the library directory
# (usr/lib or the multiarch usr/lib/<triplet>).
has_file() {
  local pattern=${2//./\\.}
  pattern=${pattern//LIB\//usr/lib/([a-z0-9_]+-[a-z0-9_-]+/)?}
  dpkg-deb -c "$1" | awk '{print $6}' | grep -Eqx "\./$pattern" || fail "$(basename "$1") lacks /$2"
}
for f in LIB/libdazaraz.so.1 LIB/libdazaraz.so LIB/libtolvex.so.1; do has_file "$runtime" "$f"; done
for f in usr/include/dazaraz/host_records.h usr/include/dazaraz/tolvex.h usr/include/dazaraz/sim.h \
         LIB/libtolvex.so LIB/libdazaraz_sim.a LIB/pkgconfig/dazaraz.pc \
         LIB/cmake/dazaraz/dazarazConfig.cmake; do has_file "$dev" "$f"; done
for f in usr/bin/dazaraz usr/bin/dazaraz-sim; do has_file "$tools" "$f"; done
if command -v scdoc >/dev/null; then
  has_file "$tools" usr/share/man/man1/dazaraz.1.gz
  has_file "$tools" usr/share/man/man1/dazaraz-sim.1.gz
  has_file "$dev" usr/share/man/man7/dazaraz-host.7.gz
fi
depends() { dpkg-deb -f "$1" Depends; }
depends "$runtime" | grep -q 'libc6 (>= ' || fail "libdazaraz1 does not depend on libc6: $(depends "$runtime")"
depends "$runtime" | grep -q 'libstdc++6' || fail "libdazaraz1 does not depend on libstdc++6: $(depends "$runtime")"
depends "$runtime" | grep -q 'libasan\|libubsan' && fail "libdazaraz1 depends on sanitizer runtimes: $(depends "$runtime")"
depends "$tools" | grep -q "libdazaraz1 (= $version)" || fail "dazaraz-tools does not depend on libdazaraz1: $(depends "$tools")"
depends "$dev" | grep -q "libdazaraz1 (= $version)" || fail "libdazaraz-dev does not depend on libdazaraz1: $(depends "$dev")"

# 3. Install them, run the demo and a host built against them.
files=$(for deb in "$runtime" "$dev" "$tools"; do dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print substr($6, 2)}'; done)
installed=yes
apt-get install -y -qq "$runtime" "$dev" "$tools" >/dev/null
env -i PATH=/usr/bin:/bin dazaraz demo >"$work/demo.out" 2>&1 || { cat "$work/demo.out"; fail "dazaraz demo failed"; }
echo "packages: dazaraz demo from the installed tools: $(tail -n 1 "$work/demo.out")"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags dazaraz) \
  -DDAZARAZ_DRIVER="\"$(pkg-config --variable=driver dazaraz)\"" tests/package/host/read_tag.c \
  -o "$work/read_tag" $(pkg-config --libs dazaraz) -ldl
printf '0150 1234\n' >"$work/memory.txt"
(cd "$work" && exec dazaraz-sim --link ./em2 --memory memory.txt >sim.out 2>&1) &
sim=$!
for _ in $(seq 1 100); do [ -e "$work/em2" ] && break; sleep 0.1; done
status=0
(cd "$work" && env -i ./read_tag ./em2 WM0150 >host.out 2>host.err) || status=$?
if [ "$status" -ne 3 ] || ! grep -qx 'WM0150 4660' "$work/host.out"; then
  cat "$work/host.out" "$work/host.err" "$work/sim.out"
  fail "the host built with pkg-config did not read WM0150 (status $status)"
fi
kill "$sim"; wait "$sim" 2>/dev/null || true; sim=
echo "packages: a C host built with pkg-config against the packages read WM0150 4660"

# 4. Remove them: nothing of theirs may stay.
apt-get purge -y -qq libdazaraz1 libdazaraz-dev dazaraz-tools >/dev/null
installed=no
left=""
while read -r f; do [ -e "$f" ] || [ -L "$f" ] && left+=" $f"; done <<<"$files"
[ -z "$left" ] || fail "left after removal:$left"
for p in libdazaraz1 libdazaraz-dev dazaraz-tools; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" && fail "$p still installed"
done
echo "packages: installed, ran and removed libdazaraz1, libdazaraz-dev and dazaraz-tools cleanly"
