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
