#!/bin/sh
# fuzz-ci.sh - the bounded fuzz run for CI: builds the fuzz preset (clang-14,
# libFuzzer, ASan + UBSan in build/fuzz), runs every fuzz target from a
# temporary copy of its corpus for DAZARAZ_FUZZ_SECONDS seconds (default 30),
# then the fault soak at DAZARAZ_SOAK_OPS operations (default 100000).
# Fails on any crash, sanitizer report, broken invariant or soak violation;
# the repository stays as it was.
set -eu
cd "$(dirname "$0")/.."
. scripts/fuzz-common.sh
seconds=${DAZARAZ_FUZZ_SECONDS:-30}
ops=${DAZARAZ_SOAK_OPS:-100000}
seed=${DAZARAZ_SOAK_SEED:-1}

fuzz_setup dazaraz-fuzz-ci
targets=${DAZARAZ_FUZZ_TARGETS:-$(fuzz_targets)}

failed=0
for target in $targets; do
    mkdir -p "$work/$target"
    if [ -d "fuzz/corpus/$target" ]; then cp -R "fuzz/corpus/$target/." "$work/$target/"; fi
    if ! fuzz_run "$target" "$seconds" "$work/$target-"; then
        for crash in "$work/$target-"*; do
            [ -e "$crash" ] || continue
            echo "input ($crash):" >&2
            od -c "$crash" | head -n 20 >&2
        done
        failed=1
    fi
done

if ! "$root/build/fuzz/fuzz/dazaraz-soak" --ops "$ops" --seed "$seed"; then failed=1; fi
exit $failed
