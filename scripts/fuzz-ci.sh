#!/bin/sh
# fuzz-ci.sh - the bounded fuzz run for CI: builds the fuzz preset (clang-14,
# libFuzzer, ASan + UBSan in build/fuzz), runs every fuzz target from a
# temporary copy of its corpus for DAZARAZ_FUZZ_SECONDS seconds (default 30),
# then the fault soak at DAZARAZ_SOAK_OPS operations (default 100000).
# Fails on any crash, sanitizer report, broken invariant or soak violation;
# the repository stays as it was.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${DAZARAZ_FUZZ_SECONDS:-30}
ops=${DAZARAZ_SOAK_OPS:-100000}
seed=${DAZARAZ_SOAK_SEED:-1}
targets=${DAZARAZ_FUZZ_TARGETS:-"address init_file replies records sim_requests cli_settings"}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work=$(mktemp -d "${TMPDIR:-/tmp}/dazaraz-fuzz-ci.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
export TMPDIR="$work"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

failed=0
for target in $targets; do
    mkdir -p "$work/$target"
    if [ -d "fuzz/corpus/$target" ]; then cp -R "fuzz/corpus/$target/." "$work/$target/"; fi
    set -- -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/$target-"
    if [ -f "fuzz/dict/$target.dict" ]; then set -- "$@" -dict="$root/fuzz/dict/$target.dict"; fi
    # The targets change into a private directory: every path is absolute.
    if "$root/build/fuzz/fuzz/fuzz_$target" "$@" "$work/$target" >"$work/$target.log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
        cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/$target.log" | tail -1)
        echo "fuzz_$target: $runs executions in ${seconds} s, $cov"
    else
        echo "fuzz_$target: FAILED" >&2
        tail -n 60 "$work/$target.log" >&2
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
