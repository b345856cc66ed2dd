#!/usr/bin/env bash
# What a read through the driver costs under qemu-user beside natively, and
# how many arm64 instructions it takes. Prints figures; passes no judgement.
#
#   arm-bench.sh [READS]   (default 200)
#
# Builds dazaraz_read_cost natively (build/bench-native) and for arm64
# (build/bench-arm64), runs both READS reads of WM0150 against the simulator
# on a pseudo-terminal and prints the figures of each and their ratios. Then
# it runs the arm64 program for 5 reads under qemu with one instruction per
# block and an execution log per thread, and counts the instructions the
# calling thread executed between the program's two marks: all of them (the
# driver, the C library's wrappers and the program's loop) and those in the
# driver's own code.
set -euo pipefail
cd "$(dirname "$0")/.."
reads=${1:-200}
triple=aarch64-linux-gnu
qemu=qemu-aarch64-static
root=/usr/$triple
[ -e /usr/lib/$triple/libc.so.6 ] && root=/   # the target's C library from Debian multiarch
for program in "$triple-g++" "$qemu"; do
  command -v "$program" >/dev/null || { echo "arm-bench: $program is missing (scripts/install-deps.sh full)" >&2; exit 77; }
done

cmake --no-warn-unused-cli -S . -B build/bench-native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DDAZARAZ_WINDOWS=OFF >/dev/null
cmake --build build/bench-native --target dazaraz_read_cost -j2 >/dev/null
cmake --no-warn-unused-cli -S . -B build/bench-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$triple.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DDAZARAZ_WINDOWS=OFF >/dev/null
cmake --build build/bench-arm64 --target dazaraz_read_cost -j2 >/dev/null
native_program=build/bench-native/benchmarks/dazaraz_read_cost
arm_program=build/bench-arm64/benchmarks/dazaraz_read_cost

figure() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
native=$("$native_program" --reads "$reads")
emulated=$("$qemu" -L "$root" "$arm_program" --reads "$reads")
echo "native x86-64:        $native"
echo "arm64 under $qemu: $emulated"
for name in wall_ms thread_cpu_us process_cpu_us; do
  awk -v n="$(figure "$name" "$native")" -v e="$(figure "$name" "$emulated")" -v name="$name" \
    'BEGIN { printf "ratio %-15s %.2f\n", name, e / n }'
done

# Instructions: one per block (-singlestep), every block's execution logged
# (-d exec,nochain), one log per thread (tid).
traces=$(mktemp -d)
trap 'rm -rf "$traces"' EXIT
counted=5
marked=$("$qemu" -L "$root" -singlestep -d exec,nochain,tid -D "$traces/thread-%d.log" "$arm_program" \
  --reads "$counted" --marks)
range=$(sed -n 's/^driver_code=0x\([0-9a-f]*\)-0x\([0-9a-f]*\)$/\1 \2/p' <<<"$marked")
read -r begin end <<<"$range"
begin=$(printf '%016x' "0x$begin")
end=$(printf '%016x' "0x$end")
main_log=$(grep -l -a dazaraz_read_cost_mark "$traces"/thread-*.log)
# A line: "Trace N: HOSTADDR [CSBASE/PC/FLAGS/CFLAGS] SYMBOL"; the program
# counter has 16 hexadecimal digits, so its text compares as its value.
awk -v begin="$begin" -v end="$end" -v reads="$counted" '
  /dazaraz_read_cost_mark/ { marks++; next }
  marks == 1 {
    split($4, field, "/"); pc = field[2]
    all++
    if (pc >= begin && pc < end) driver++
  }
  END {
    printf "arm64 instructions per read: %d in the calling thread, %d of them in the driver (%d reads counted)\n",
           all / reads, driver / reads, reads
  }' "$main_log"
