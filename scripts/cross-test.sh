#!/usr/bin/env bash
# Cross-builds everything for ARM boxes (the driver, libtolvex, dazaraz, the
# simulator and the tests; the gateway too where its libraries for the target
# are installed, which Debian 12 cannot do beside the build machine's, see
# install-deps.sh) and runs the test suite under qemu-user: unit tests, the
# port layer and the shared library on pseudo-terminals, the err binding, the
# command-line host and the simulator end to end. Then it makes
# the .deb packages of each tested build (build/cross-<arch>/packages) and
# runs the demo from them.
#
#   cross-test.sh [arm64|armhf|all]   (default all)
#
# Presets cross-arm64 and cross-armhf (build/cross-<arch>): no sanitizers,
# benchmarks or Windows build. Exits 0 when every test passed, 77 when the
# step cannot run here (it says why), else the failing command's status.
# Prints the time of each build and test run.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-all}" in
  arm64) archs=(arm64) ;;
  armhf) archs=(armhf) ;;
  all) archs=(arm64 armhf) ;;
  *) echo "usage: cross-test.sh [arm64|armhf|all]" >&2; exit 64 ;;
esac

if ! scripts/install-deps.sh full; then
  echo "cross-test: the cross compilers, qemu-user or the targets' libraries cannot be installed here" >&2
  exit 77
fi

declare -A triple=([arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)
declare -A qemu=([arm64]=qemu-aarch64-static [armhf]=qemu-arm-static)
for arch in "${archs[@]}"; do
  for program in "${triple[$arch]}-g++" "${qemu[$arch]}"; do
    if ! command -v "$program" >/dev/null; then
      echo "cross-test: $program is missing; the $arch build cannot be made or tested here" >&2
      exit 77
    fi
  done
done

timed() {
  local what=$1 start=$SECONDS
  shift
  "$@"
  echo "cross-test: $what took $((SECONDS - start)) s"
}

# The .deb packages of a tested build, unpacked into a directory of their
# own, run the demo there under the emulator: the driver and libtolvex are
# found through the run paths the packages carry.
packages_work() {
  local arch=$1 build=build/cross-$1 unpacked status=0
  rm -rf "$build/packages"
  (cd "$build" && cpack -G DEB >/dev/null)
  ls "$build"/packages/*_"$arch".deb
  unpacked=$(mktemp -d)
  for deb in "$build"/packages/*_"$arch".deb; do dpkg-deb -x "$deb" "$unpacked"; done
  local emulator
  emulator=$(sed -n 's/^set(ENV{DAZARAZ_TEST_EMULATOR} "\(.*\)")$/\1/p' "$build/emulator-environment.cmake")
  (cd "$unpacked" && $emulator usr/bin/dazaraz demo >demo.out 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$unpacked/demo.out" >&2
    echo "cross-test: dazaraz demo from the $arch packages failed ($status)" >&2
  fi
  rm -rf "$unpacked"
  return "$status"
}

for arch in "${archs[@]}"; do
  echo "=== cross-test: $arch (${triple[$arch]})"
  timed "configure $arch" cmake --preset "cross-$arch"
  timed "build $arch" cmake --build --preset "cross-$arch"
  timed "tests $arch under ${qemu[$arch]}" ctest --preset "cross-$arch"
  timed "packages $arch and the demo from them" packages_work "$arch"
done
