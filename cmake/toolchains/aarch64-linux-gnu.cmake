# Cross-compiling for 64-bit ARM Linux (Debian arm64) with g++-aarch64-linux-gnu;
# tests run under qemu-aarch64-static.
set(DAZARAZ_CROSS_TRIPLE aarch64-linux-gnu)
set(DAZARAZ_CROSS_PROCESSOR aarch64)
set(DAZARAZ_DEBIAN_ARCHITECTURE arm64)
set(DAZARAZ_CROSS_QEMU_NAMES qemu-aarch64-static qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
