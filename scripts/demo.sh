#!/usr/bin/env bash
# Builds the driver, libtolvex, the command-line host and the simulator (the
# `demo` preset: no tests, benchmarks or Windows build, so only a compiler,
# CMake and CLI11 are needed), then runs the demo: the driver reads and writes
# every kind of tag on the built-in controller simulator.
#
# The build is complete for an install: cmake --install build/demo --prefix ...
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo
cmake --preset demo >/dev/null
cmake --build --preset demo
exec build/demo/host/cli/dazaraz demo "$@"
