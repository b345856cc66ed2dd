#!/usr/bin/env bash
# Cross-builds everything for ARM boxes (the driver, libtolvex, dazaraz with
# the gateway where the target's libraries are installed, the simulator and
# the tests) and runs the test suite under qemu-user: unit tests, the port
# layer and the shared library on pseudo-terminals, the err binding, the
# command-line host, the simulator and the gateway end to end.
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

for arch in "${archs[@]}"; do
  echo "=== cross-test: $arch (${triple[$arch]})"
  timed "configure $arch" cmake --preset "cross-$arch" >/dev/null
  timed "build $arch" cmake --build --preset "cross-$arch"
  timed "tests $arch under ${qemu[$arch]}" ctest --preset "cross-$arch"
done
