#!/usr/bin/env bash
# The packages, as a user gets them. Builds the `package` preset and makes
# the .deb packages and the two Windows zip bundles with CPack, then:
#   - checks each bundle's files, their CR LF line ends, and the import and
#     export tables of its DLLs and of dazaraz.exe, stripped;
#   - checks the .deb packages' files and dependencies, that their programs
#     and libraries are stripped with the symbols in the -dbgsym packages
#     under the same build IDs, and that lintian finds no error or warning
#     (those that are right for these packages are overridden, with reasons,
#     in packaging/);
#   - installs them with apt-get, runs `dazaraz demo` from the installed
#     tools, builds a C host against the installed development files with
#     pkg-config and runs it against the installed dazaraz-sim, and removes
#     the packages again, checking that nothing of theirs is left.
# This changes the machine (as root): it is a step of its own in
# scripts/test.sh, not a test of the ctest suite. Exit status 77 (skipped)
# when not run as root or without dpkg-dev or lintian.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
build=$source_dir/build/package
packages=$build/packages
version=$(sed -n 's/^project(DAZARAZ VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# The .deb packages' version: the project's with the packaging's revision.
deb_version=$(sed -n '1s/^dazaraz (\([^)]*\)).*/\1/p' packaging/changelog)
debs="libdazaraz1 libdazaraz-dev dazaraz-tools libdazaraz1-dbgsym dazaraz-tools-dbgsym"
fail() { echo "packages: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || { echo "packages: skipped: installing packages needs root"; exit 77; }
command -v dpkg-shlibdeps >/dev/null || { echo "packages: skipped: needs dpkg-dev (dpkg-shlibdeps)"; exit 77; }
command -v lintian >/dev/null || { echo "packages: skipped: needs lintian"; exit 77; }
for p in $debs; do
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
    # shellcheck disable=SC2086
    apt-get purge -y -qq $debs >/dev/null 2>&1 || true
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
  expected=$(printf '%s\n' "$top/README-windows.txt" "$top/copyright.txt" "$top/bin/DAZARAZ.dll" \
    "$top/bin/TOLVEX.DLL" "$top/bin/dazaraz.exe" "$top/include/dazaraz/host_records.h" \
    "$top/include/dazaraz/tolvex.h" | sort)
  actual=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
  [ "$actual" = "$expected" ] || fail "$zip holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
  unzip -q "$zip" -d "$work/$arch"
  for text in "$work/$arch/$top"/*.txt "$work/$arch/$top"/include/dazaraz/*.h; do
    if grep -qv $'\r$' "$text"; then fail "$(basename "$zip"): a line of ${text#"$work/$arch/"} does not end in CR LF"; fi
  done
  bin=$work/$arch/$top/bin
  for f in "$bin"/*; do
    if "$arch-w64-mingw32-objdump" -h "$f" | grep -q ' \.debug_'; then fail "$(basename "$zip"): ${f##*/} is not stripped"; fi
  done
  cmake -DOBJDUMP="$arch-w64-mingw32-objdump" -DDLL="$bin/DAZARAZ.dll" -DTOLVEX="$bin/TOLVEX.DLL" \
    -DARCH="$arch" -P windows/CheckDllTables.cmake
  cmake -DOBJDUMP="$arch-w64-mingw32-objdump" -DEXE="$bin/dazaraz.exe" -P tests/wine/CheckExeImports.cmake
  file "$bin/DAZARAZ.dll" | grep -q "$( [ $arch = i686 ] && echo 'Intel 80386' || echo 'x86-64')" ||
    fail "$bin/DAZARAZ.dll is not a $arch DLL: $(file "$bin/DAZARAZ.dll")"
  echo "packages: $(basename "$zip"): files and DLL tables as expected"
done

# 2. The .deb packages: files and dependencies.
runtime=$packages/libdazaraz1_${deb_version}_amd64.deb
dev=$packages/libdazaraz-dev_${deb_version}_amd64.deb
tools=$packages/dazaraz-tools_${deb_version}_amd64.deb
runtime_dbgsym=$packages/libdazaraz1-dbgsym_${deb_version}_amd64.deb
tools_dbgsym=$packages/dazaraz-tools-dbgsym_${deb_version}_amd64.deb
all_debs=("$runtime" "$dev" "$tools" "$runtime_dbgsym" "$tools_dbgsym")
for deb in "${all_debs[@]}"; do [ -f "$deb" ] || fail "no package $deb"; done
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
depends "$tools" | grep -q "libdazaraz1 (= $deb_version)" || fail "dazaraz-tools does not depend on libdazaraz1: $(depends "$tools")"
depends "$dev" | grep -q "libdazaraz1 (= $deb_version)" || fail "libdazaraz-dev does not depend on libdazaraz1: $(depends "$dev")"
depends "$runtime_dbgsym" | grep -qx "libdazaraz1 (= $deb_version)" ||
  fail "libdazaraz1-dbgsym does not depend on libdazaraz1 alone: $(depends "$runtime_dbgsym")"
depends "$tools_dbgsym" | grep -qx "dazaraz-tools (= $deb_version)" ||
  fail "dazaraz-tools-dbgsym does not depend on dazaraz-tools alone: $(depends "$tools_dbgsym")"

# 3. Stripped: no symbol table or debugging section in the programs and
#    shared libraries, whose symbols the -dbgsym package holds under their
#    build IDs; no debugging section in the static libraries.
sections() { { readelf -S -W "$1" 2>/dev/null | grep -oE ' \.(symtab|debug_[a-z]+) ' || true; } | sort -u | tr -d ' ' | tr '\n' ' '; }
build_id() { readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: //p'; }
for pair in "$runtime $runtime_dbgsym" "$tools $tools_dbgsym" "$dev -"; do
  read -r deb dbgsym <<<"$pair"
  tree=$work/tree/$(basename "$deb" .deb)
  mkdir -p "$tree" "$work/tree/debug"
  dpkg-deb -x "$deb" "$tree"
  [ "$dbgsym" = - ] || dpkg-deb -x "$dbgsym" "$work/tree/debug"
  checked=0
  while IFS= read -r -d '' f; do
    kind=$(file -b "$f")
    case $kind in
      ELF*) ;;
      *ar\ archive*)
        left=$(sections "$f" | grep -o '\.debug_[a-z]*' || true)
        [ -z "$left" ] || fail "$(basename "$deb"): ${f#"$tree"} keeps debugging sections: $left"
        checked=$((checked + 1)); continue ;;
      *) continue ;;
    esac
    left=$(sections "$f")
    [ -z "$left" ] || fail "$(basename "$deb"): ${f#"$tree"} is not stripped ($left)"
    id=$(build_id "$f")
    [ -n "$id" ] || fail "$(basename "$deb"): ${f#"$tree"} has no build ID"
    symbols=$work/tree/debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [ -f "$symbols" ] || fail "$(basename "$dbgsym") lacks the symbols of ${f#"$tree"} (build ID $id)"
    [ "$(build_id "$symbols")" = "$id" ] || fail "${symbols#"$work/tree/debug"} has another build ID than ${f#"$tree"}"
    sections "$symbols" | grep -q '\.debug_info' || fail "${symbols#"$work/tree/debug"} holds no debugging information"
    checked=$((checked + 1))
  done < <(find "$tree" -type f -print0)
  [ "$checked" -gt 0 ] || fail "$(basename "$deb"): no program or library found to check"
done
echo "packages: programs and libraries stripped, their symbols in the -dbgsym packages under their build IDs"

# 4. lintian, over every .deb made (dazaraz-gateway too, when the gateway is
#    built): no error and no warning that packaging/ does not override.
if ! lintian --fail-on error,warning "$packages"/*.deb >"$work/lintian.out" 2>&1; then
  cat "$work/lintian.out" >&2
  fail "lintian found errors or warnings"
fi
echo "packages: lintian: no errors or warnings"

# 5. Install them, run the demo and a host built against them.
files=$(for deb in "${all_debs[@]}"; do dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print substr($6, 2)}'; done)
installed=yes
apt-get install -y -qq "${all_debs[@]}" >/dev/null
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

# 6. Remove them: nothing of theirs may stay.
# shellcheck disable=SC2086
apt-get purge -y -qq $debs >/dev/null
installed=no
left=""
while read -r f; do [ -e "$f" ] || [ -L "$f" ] && left+=" $f"; done <<<"$files"
[ -z "$left" ] || fail "left after removal:$left"
for p in $debs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" && fail "$p still installed"
done
echo "packages: installed, ran and removed $debs cleanly"
