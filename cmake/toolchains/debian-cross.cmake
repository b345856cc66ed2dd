# What the Debian cross toolchain files share; they set DAZARAZ_CROSS_TRIPLE
# (the GNU triple, also Debian's multiarch directory name), the processor and
# the qemu-user program first.
#
# The compilers are Debian's g++-<triple>. Libraries for the target are
# Debian multiarch packages (libmodbus-dev:arm64 and the like), which put
# their libraries, pkg-config files and CMake packages under
# /usr/lib/<triple>; architecture-independent headers and CMake packages
# (CLI11, nlohmann-json) are shared with the build machine. Libraries,
# packages and pkg-config files are looked for there only, never in the build
# machine's /usr/lib/x86_64-linux-gnu. What is not installed for the target is
# not found, and the parts that need it are left out (the gateway says so).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${DAZARAZ_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${DAZARAZ_CROSS_TRIPLE})

find_program(CMAKE_C_COMPILER NAMES ${DAZARAZ_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${DAZARAZ_CROSS_TRIPLE}-g++ REQUIRED)

# The cross C library (/usr/<triple>) and the multiarch directories under /.
set(CMAKE_FIND_ROOT_PATH /usr/${DAZARAZ_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The build machine's own libraries and packages are never the target's.
list(APPEND CMAKE_IGNORE_PREFIX_PATH /usr/local)
list(APPEND CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
                              /usr/lib/x86_64-linux-gnu/cmake /usr/lib/x86_64-linux-gnu/pkgconfig)

# pkg-config reads the target's .pc files alone (and the
# architecture-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${DAZARAZ_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Programs built for the target run under qemu-user (tests, test discovery)
# with the cross C library under /usr/<triple> as the root of the target's
# files. Where the target's C library is installed as a multiarch package
# (libc6:arm64, which any multiarch library brings along), the system's root
# is taken instead, so that the dynamic loader, the C library and the other
# libraries all come from there: the loader of one build with the C library
# of another is what must not happen.
find_program(DAZARAZ_CROSS_QEMU NAMES ${DAZARAZ_CROSS_QEMU_NAMES})
if(DAZARAZ_CROSS_QEMU)
  if(EXISTS /usr/lib/${DAZARAZ_CROSS_TRIPLE}/libc.so.6 OR EXISTS /lib/${DAZARAZ_CROSS_TRIPLE}/libc.so.6)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${DAZARAZ_CROSS_QEMU} -L /)
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${DAZARAZ_CROSS_QEMU} -L /usr/${DAZARAZ_CROSS_TRIPLE})
  endif()
endif()
