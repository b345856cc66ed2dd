# The .deb packages of a cross build (presets package-arm64, package-armhf):
# they are for the target's Debian architecture, which the toolchain file
# names (DAZARAZ_DEBIAN_ARCHITECTURE), not for the build machine's.
#
# dpkg-shlibdeps cannot work out their dependencies here: the target's C and
# C++ libraries are the cross toolchain's copies, whose shlibs name the cross
# packages (libgcc-s1-arm64-cross) or packages with an architecture qualifier
# (libc6:arm64), neither of which a package for the board may depend on. So
# the dependencies are written out: the C library and the C++ library at the
# versions the cross toolchain links against (Debian 12's glibc 2.36 and
# GCC 12), which bounds every symbol version the binaries can need, and
# libgcc. The presets install the libraries into Debian's multiarch
# directory (CMAKE_INSTALL_LIBDIR lib/<triple>), as GNUInstallDirs does by
# itself only for a native build.
if(NOT CMAKE_CROSSCOMPILING OR WIN32)
  return()
endif()
if(NOT DAZARAZ_DEBIAN_ARCHITECTURE)
  message(STATUS "packages: the toolchain names no Debian architecture; cpack would label them "
                 "with the build machine's")
  return()
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DAZARAZ_DEBIAN_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(cross_library_depends "libc6 (>= 2.36), libgcc-s1, libstdc++6 (>= 12)")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${cross_library_depends}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${cross_library_depends}")
