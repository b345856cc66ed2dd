#!/usr/bin/env bash
# Builds the tsan preset (a tree of its own under build/tsan, compiled with
# -fsanitize=thread) and runs the tests where threads meet:
# - the multi-instance test: several instances on their own threads, each on
#   a pseudo-terminal with its own simulator, then EndKiv from one while the
#   others call;
# - the gateway's tests and its chaos soak: the gateway (built alike) with its
#   client, broker and port threads, run as the tests run it.
# Any data race fails the run: in the test itself, or in the gateway, which
# then ends with ThreadSanitizer's status and fails its test.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset tsan
cmake --build --preset tsan
# ThreadSanitizer's fixed memory layout can clash with a kernel's widest
# address randomisation ("unexpected memory mapping"); run without it where
# the personality call is allowed.
if setarch "$(uname -m)" -R true 2>/dev/null; then
  setarch "$(uname -m)" -R ctest --preset tsan
else
  ctest --preset tsan
fi
