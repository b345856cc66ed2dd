#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test: unit tests on the fake platform, the Linux port layer and
# the shared library on pseudo-terminals with the controller simulator, the
# command-line host end to end, the installed tree, and the Windows DLL under
# Wine. Then the steps that need more than the build tree, each a script of
# its own: the packages, ThreadSanitizer, the bounded fuzz run, and the
# README's commands on a fresh Debian 12 root (as root, with mmdebstrap).
#
#   test.sh              everything
#   test.sh --no-system  skip the steps that change the machine (the package
#                        test installs and removes .deb packages as root)
set -euo pipefail
cd "$(dirname "$0")/.."
system=yes
[ "${1:-}" = --no-system ] && system=no
scripts/install-deps.sh full

# 1. The whole suite under ASan/UBSan.
cmake --workflow --preset test

# 2. Further steps, one line each: a step's script exits 0 on success and 77
#    when it cannot run here (it says why). Add new steps below.
run_step() {
  local name=$1
  shift
  echo "=== step: $name"
  local status=0
  "$@" || status=$?
  case $status in
    0) echo "=== step $name: passed" ;;
    77) echo "=== step $name: skipped" ;;
    *) echo "=== step $name: FAILED ($status)" >&2; exit "$status" ;;
  esac
}
if [ "$system" = yes ]; then
  # Changes the machine: installs the .deb packages, runs them, removes them.
  run_step packages tests/package/packages.sh
  # The gateway's service package: its user, unit and configuration.
  run_step gateway-package tests/package/gateway_package.sh
fi
# Several instances on their own threads, and the gateway, under ThreadSanitizer.
run_step threads scripts/tsan-test.sh
# Every fuzz target for a bounded time from its corpus, then the fault soak.
run_step fuzz scripts/fuzz-ci.sh
# The README's first command, then the full install and a configuration that
# needs every optional part, on a new Debian 12 root with nothing installed:
# catches a package that the install lists lack. Needs root and mmdebstrap.
run_step fresh-root scripts/fresh-root.sh
# The arm64 and armhf cross builds, their tests under qemu-user.
run_step arm scripts/cross-test.sh all
