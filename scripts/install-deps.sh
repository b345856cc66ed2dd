#!/usr/bin/env bash
# Installs the Debian packages that building needs, in two levels:
#
#   install-deps.sh demo   what the demo and an install need: a compiler,
#                          CMake, CLI11 and nlohmann-json (both header-only)
#   install-deps.sh [full] everything the tests, benchmarks, packages and
#                          manual pages need, the Windows cross compilers and
#                          Wine, and the arm64 and armhf cross compilers and
#                          qemu-user included
#
# Does nothing when everything is there; otherwise it must run as root. On a
# machine whose kernel runs 32-bit programs, the full level also adds the
# Debian architecture i386 and installs the 32-bit Wine loader (wine32), so
# that the 32-bit Windows DLL is tested under Wine too.
set -euo pipefail

level=${1:-full}
demo_packages=(build-essential cmake libcli11-dev nlohmann-json3-dev)
full_packages=(
  "${demo_packages[@]}" pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the Windows DLLs, and Wine to run them in the tests
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64
  # fuzzing and ThreadSanitizer (clang's libFuzzer and sanitizer runtimes)
  clang libclang-rt-14-dev
  # the Modbus/MQTT gateway and its tests
  libmodbus-dev mbpoll mosquitto mosquitto-clients libmosquitto-dev
  libtomlplusplus-dev
  # its metrics (prometheus-cpp; promtool checks them) and systemd readiness,
  # and openssl for the certificates of its TLS tests
  prometheus-cpp-dev prometheus libsystemd-dev openssl
  # manual pages, packages and their checks
  scdoc dpkg-dev file zip unzip lintian
  # a real terminal for the tests of poll's live table
  tmux
  # the check of the README's commands on a fresh Debian root
  mmdebstrap
  # the arm64 and armhf cross builds, their tests under qemu-user (GoogleTest
  # is built for the target from the googletest sources above). The gateway's
  # libraries are not installed for those architectures: prometheus-cpp-dev
  # of another architecture cannot be installed beside the build machine's
  # own (its civetweb is not multiarch), so the cross builds leave the
  # gateway out.
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static
)
case "$level" in
  demo) packages=("${demo_packages[@]}") ;;
  full) packages=("${full_packages[@]}") ;;
  *) echo "usage: install-deps.sh [demo|full]" >&2; exit 64 ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# Whether the kernel runs 32-bit x86 programs (IA-32 emulation may be built
# out or switched off). Runs the smallest one there is: a static ELF32 i386
# program of 96 bytes that only exits with status 42 (mov eax,1; mov ebx,42;
# int 0x80). No 32-bit compiler or library is needed for that.
runs_32bit_programs() {
  [ "$(dpkg --print-architecture)" = amd64 ] || return 1
  local probe status=0
  probe=$(mktemp)
  {
    # ELF header: 32-bit, little-endian, executable, i386, entry 0x08048054
    printf '\177ELF\1\1\1\0\0\0\0\0\0\0\0\0\2\0\3\0\1\0\0\0\124\200\4\10\64\0\0\0\0\0\0\0'
    printf '\0\0\0\0\64\0\40\0\1\0\0\0\0\0\0\0'
    # one program header: load the 96 bytes at 0x08048000, read and execute
    printf '\1\0\0\0\0\0\0\0\0\200\4\10\0\200\4\10\140\0\0\0\140\0\0\0\5\0\0\0\0\20\0\0'
    # the code: exit(42) through int 0x80
    printf '\270\1\0\0\0\273\52\0\0\0\315\200'
  } >"$probe"
  chmod +x "$probe"
  "$probe" 2>/dev/null || status=$?
  rm -f "$probe"
  [ "$status" -eq 42 ]
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
add_i386=no
if [ "$level" = full ] && ! installed wine32:i386; then
  if runs_32bit_programs; then
    missing+=(wine32:i386)
    dpkg --print-foreign-architectures | grep -qx i386 || add_i386=yes
  else
    echo "install-deps: this kernel does not run 32-bit programs; the 32-bit Wine tests will be skipped"
  fi
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run this script as root (sudo)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if [ "$add_i386" = yes ]; then
  dpkg --add-architecture i386
  echo "install-deps: added the architecture i386 (for wine32)"
fi
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
echo "install-deps: installed ${missing[*]}"
