# fuzz-common.sh - what fuzz.sh and fuzz-ci.sh share; sourced from the top of
# the tree, not run on its own.

# fuzz_setup NAME: builds the fuzz preset (clang-14, libFuzzer, ASan + UBSan
# in build/fuzz), makes the private work directory $work (removed on exit,
# and the TMPDIR of everything run after) and sets the sanitizer options.
fuzz_setup() {
    root=$(pwd)
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    trap 'rm -rf "$work"' EXIT INT TERM
    export TMPDIR="$work"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
}

# fuzz_run TARGET SECONDS ARTIFACT_PREFIX [NOTE]: runs fuzz_TARGET for SECONDS
# over the corpus in $work/TARGET, its log in $work/TARGET.log. Prints the
# executions and coverage; on a failure prints "FAILED", NOTE and the end of
# the log, and returns 1.
fuzz_run() {
    target=$1 seconds=$2 note=${4:-}
    set -- -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$3"
    if [ -f "$root/fuzz/dict/$target.dict" ]; then set -- "$@" -dict="$root/fuzz/dict/$target.dict"; fi
    # The targets change into a private directory: every path is absolute.
    if "$root/build/fuzz/fuzz/fuzz_$target" "$@" "$work/$target" >"$work/$target.log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
        cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/$target.log" | tail -1)
        echo "fuzz_$target: $runs executions in ${seconds} s, $cov"
        return 0
    fi
    echo "fuzz_$target: FAILED${note:+, $note}" >&2
    tail -n 60 "$work/$target.log" >&2
    return 1
}

# fuzz_targets: every target's name: the driver's and the host programs',
# and the gateway's when its libraries were found (after fuzz_setup built
# them).
fuzz_targets() {
    names="address init_file replies records sim_requests cli_settings capture"
    for target in modbus_requests mqtt_set gateway_config; do
        if [ -x "$root/build/fuzz/fuzz/fuzz_$target" ]; then names="$names $target"; fi
    done
    echo "$names"
}
