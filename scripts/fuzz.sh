#!/bin/sh
# fuzz.sh - the long fuzz run: every fuzz target in turn for
# DAZARAZ_FUZZ_SECONDS seconds each (default 3600), one at a time, then
# the fault soak at DAZARAZ_SOAK_OPS operations (default 10000000).
# Inputs that reach new coverage are merged back into fuzz/corpus/<target>;
# crashes are kept in build/fuzz/crashes. Give target names as arguments to
# run only those.
set -eu
cd "$(dirname "$0")/.."
. scripts/fuzz-common.sh
seconds=${DAZARAZ_FUZZ_SECONDS:-3600}
ops=${DAZARAZ_SOAK_OPS:-10000000}
seed=${DAZARAZ_SOAK_SEED:-1}

fuzz_setup dazaraz-fuzz
targets=${*:-$(fuzz_targets)}
crashes="$root/build/fuzz/crashes"
mkdir -p "$crashes"

failed=0
for target in $targets; do
    corpus="$root/fuzz/corpus/$target"
    mkdir -p "$corpus" "$work/$target"
    cp -R "$corpus/." "$work/$target/"
    fuzz_run "$target" "$seconds" "$crashes/$target-" "input kept in $crashes" || failed=1
    # Only inputs that add coverage join the corpus in the repository.
    "$root/build/fuzz/fuzz/fuzz_$target" -merge=1 "$corpus" "$work/$target" >"$work/$target.merge.log" 2>&1 ||
        { echo "fuzz_$target: merge failed" >&2; tail -n 20 "$work/$target.merge.log" >&2; failed=1; }
done

if ! "$root/build/fuzz/fuzz/dazaraz-soak" --ops "$ops" --seed "$seed"; then failed=1; fi
exit $failed
