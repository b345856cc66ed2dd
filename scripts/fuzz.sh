#!/bin/sh
# fuzz.sh - the long fuzz run: every fuzz target in turn for
# DAZARAZ_FUZZ_SECONDS seconds each (default 3600), one at a time, then
# the fault soak at DAZARAZ_SOAK_OPS operations (default 10000000).
# Inputs that reach new coverage are merged back into fuzz/corpus/<target>;
# crashes are kept in build/fuzz/crashes. Give target names as arguments to
# run only those.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${DAZARAZ_FUZZ_SECONDS:-3600}
ops=${DAZARAZ_SOAK_OPS:-10000000}
seed=${DAZARAZ_SOAK_SEED:-1}
targets=${*:-"address init_file replies records sim_requests cli_settings"}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work=$(mktemp -d "${TMPDIR:-/tmp}/dazaraz-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
crashes="$root/build/fuzz/crashes"
mkdir -p "$crashes"
export TMPDIR="$work"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

failed=0
for target in $targets; do
    corpus="$root/fuzz/corpus/$target"
    mkdir -p "$corpus" "$work/$target"
    cp -R "$corpus/." "$work/$target/"
    set -- -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$crashes/$target-"
    if [ -f "fuzz/dict/$target.dict" ]; then set -- "$@" -dict="$root/fuzz/dict/$target.dict"; fi
    if "$root/build/fuzz/fuzz/fuzz_$target" "$@" "$work/$target" >"$work/$target.log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
        cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/$target.log" | tail -1)
        echo "fuzz_$target: $runs executions in ${seconds} s, $cov"
    else
        echo "fuzz_$target: FAILED, input kept in $crashes" >&2
        tail -n 60 "$work/$target.log" >&2
        failed=1
    fi
    # Only inputs that add coverage join the corpus in the repository.
    "$root/build/fuzz/fuzz/fuzz_$target" -merge=1 "$corpus" "$work/$target" >"$work/$target.merge.log" 2>&1 ||
        { echo "fuzz_$target: merge failed" >&2; tail -n 20 "$work/$target.merge.log" >&2; failed=1; }
done

if ! "$root/build/fuzz/fuzz/dazaraz-soak" --ops "$ops" --seed "$seed"; then failed=1; fi
exit $failed
