# What the install gives hosts beyond the files themselves: the CMake
# package (find_package(dazaraz CONFIG)) and the packages made by CPack.
#
# Install components:
#   runtime  libdazaraz.so.1 (and the plain name hosts load), libtolvex.so.1;
#            on Windows DAZARAZ.dll and TOLVEX.DLL
#   dev      headers, libtolvex.so, dazaraz.pc, the CMake package, the
#            simulator library, the host interface manual page
#   tools    dazaraz, dazaraz-sim and their manual pages
include(CMakePackageConfigHelpers)

# The host header alone, as an interface target.
add_library(dazaraz_headers INTERFACE)
target_include_directories(dazaraz_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(dazaraz_headers PROPERTIES EXPORT_NAME headers)

if(NOT WIN32)
  install(TARGETS dazaraz_headers EXPORT dazarazTargets)
  set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/dazaraz)
  set(DAZARAZ_DRIVER_PATH ${CMAKE_INSTALL_LIBDIR}/libdazaraz.so.${PROJECT_VERSION_MAJOR})
  install(EXPORT dazarazTargets NAMESPACE dazaraz:: DESTINATION ${config_dir} COMPONENT dev)
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/dazarazConfig.cmake.in
    ${PROJECT_BINARY_DIR}/dazarazConfig.cmake
    INSTALL_DESTINATION ${config_dir}
    PATH_VARS DAZARAZ_DRIVER_PATH)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/dazarazConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/dazarazConfig.cmake ${PROJECT_BINARY_DIR}/dazarazConfigVersion.cmake
    DESTINATION ${config_dir} COMPONENT dev)
endif()

# Packages, made by cpack in the build tree (cpack --preset package, or
# cmake --workflow --preset package), into packages/ of the build tree.
set(CPACK_PACKAGE_NAME dazaraz)
set(CPACK_PACKAGE_VENDOR "DAZARAZ developers")
set(CPACK_PACKAGE_CONTACT "DAZARAZ developers <dazaraz@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Serial-line driver for EM II controllers (CPU module CPM-E3)")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  # One zip per Windows architecture: bin/ (DAZARAZ.dll, TOLVEX.DLL,
  # dazaraz.exe), include/dazaraz/ and README-windows.txt.
  # The native build's windows_bundles target runs cpack here with -B, so
  # the zips land beside the .deb packages.
  set(CPACK_GENERATOR ZIP)
  unset(CPACK_OUTPUT_FILE_PREFIX)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(windows_arch i686)
  else()
    set(windows_arch x86_64)
  endif()
  set(CPACK_PACKAGE_FILE_NAME dazaraz-${PROJECT_VERSION}-windows-${windows_arch})
  install(FILES ${PROJECT_SOURCE_DIR}/windows/README-windows.txt DESTINATION . COMPONENT runtime)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# The packages' own libraries, for dpkg-shlibdeps when it looks at the tools.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/host ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libdazaraz1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# ldconfig runs after the libraries are installed or removed.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/ldconfig-triggers)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libdazaraz-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "pkgconf | pkg-config")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME dazaraz-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)

# The gateway's service package (when the gateway is built).
include(${CMAKE_CURRENT_LIST_DIR}/GatewayPackage.cmake)

include(CPack)
cpack_add_component(runtime DISPLAY_NAME "Driver and libtolvex"
  DESCRIPTION "The driver libdazaraz.so.1, which a host loads at run time and calls through KivMain, and libtolvex.so.1, which takes the driver's log lines (err) to the host's sink or to standard error.")
cpack_add_component(dev DISPLAY_NAME "Development files" DEPENDS runtime
  DESCRIPTION "Host records and KivMain (dazaraz/host_records.h), libtolvex's header and link, dazaraz.pc, the CMake package (find_package(dazaraz CONFIG)), the controller simulator's library for host tests, and the host interface manual page dazaraz-host(7).")
cpack_add_component(tools DISPLAY_NAME "Command-line host and simulator" DEPENDS runtime
  DESCRIPTION "dazaraz, the command-line host of the driver (read, write and poll tags, run the demo), and dazaraz-sim, a simulated controller on a pseudo-terminal, with their manual pages.")

# The Windows bundles come from the nested MinGW-w64 builds, each with its
# own CPack configuration: cmake --build ... --target windows_bundles.
if(TARGET windows_i686 AND TARGET windows_x86_64)
  set(bundle_commands "")
  foreach(arch IN ITEMS i686 x86_64)
    list(APPEND bundle_commands COMMAND ${CMAKE_CPACK_COMMAND} -G ZIP
      --config ${PROJECT_BINARY_DIR}/windows/${arch}/CPackConfig.cmake
      -B ${PROJECT_BINARY_DIR}/packages)
  endforeach()
  add_custom_target(windows_bundles ${bundle_commands}
    DEPENDS windows_i686 windows_x86_64
    COMMENT "Windows zip bundles (i686, x86_64) in ${PROJECT_BINARY_DIR}/packages"
    USES_TERMINAL)
endif()
