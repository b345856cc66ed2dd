# Cross-compiling for 32-bit ARM Linux with hardware floating point (Debian
# armhf, ARMv7) with g++-arm-linux-gnueabihf; tests run under qemu-arm-static.
set(DAZARAZ_CROSS_TRIPLE arm-linux-gnueabihf)
set(DAZARAZ_CROSS_PROCESSOR armv7l)
set(DAZARAZ_DEBIAN_ARCHITECTURE armhf)
set(DAZARAZ_CROSS_QEMU_NAMES qemu-arm-static qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes on every std::map iterator passed by value that its calling
# convention changed in GCC 7.1; everything here is built by one compiler.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
