# What the install gives hosts beyond the files themselves: the CMake
# package (find_package(dazaraz CONFIG)) and the packages made by CPack.
#
# Install components:
#   runtime  libdazaraz.so.1 (and the plain name hosts load), libtolvex.so.1;
#            on Windows DAZARAZ.dll and TOLVEX.DLL
#   dev      headers, libtolvex.so, dazaraz.pc, the CMake package, the
#            simulator library, the host interface manual page
#   tools    dazaraz, dazaraz-sim and their manual pages
#   gateway  the gateway's systemd unit, configuration and system user
#            (cmake/GatewayPackage.cmake), when the gateway is built
# and, for the packages only, runtime_dbgsym and tools_dbgsym: the debugging
# symbols of the programs and libraries (see dazaraz_deb_package below).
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
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(CPACK_VERBATIM_VARIABLES ON)
# packaging/: what the packages carry besides the build's files.
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
  # One zip per Windows architecture: bin/ (DAZARAZ.dll, TOLVEX.DLL,
  # dazaraz.exe), include/dazaraz/, README-windows.txt and copyright.txt.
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
  install(FILES ${packaging_dir}/copyright DESTINATION . RENAME copyright.txt COMPONENT runtime)
  # Text files end their lines with CR LF on Windows, and the DLLs and the
  # program lose their DWARF sections, which no Windows debugger reads (the
  # symbol table stays: the bundle's checks find KivMain's code by it). This
  # rule comes after every other one (the top level includes this file
  # last), so everything is installed by now.
  install(CODE "set(strip \"${CMAKE_STRIP}\")" COMPONENT runtime)
  install(CODE [[
    set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    file(GLOB text_files "${root}/*.txt" "${root}/include/dazaraz/*.h")
    foreach(text_file IN LISTS text_files)
      file(READ "${text_file}" text)
      string(REPLACE "\r\n" "\n" text "${text}")
      string(REPLACE "\n" "\r\n" text "${text}")
      file(WRITE "${text_file}" "${text}")
    endforeach()
    file(GLOB binaries "${root}/bin/*.dll" "${root}/bin/*.DLL" "${root}/bin/*.exe")
    foreach(binary IN LISTS binaries)
      execute_process(COMMAND "${strip}" --strip-debug "${binary}" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  ]] COMPONENT runtime)
  include(CPack)
  return()
endif()

# The Debian packages. The version is the project's with a revision of the
# packaging's own (1.0.0-1), which packaging/changelog's top entry names.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(deb_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE dazaraz)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The packages' own libraries, for dpkg-shlibdeps when it looks at the tools.
get_target_property(tolvex_dir tolvex BINARY_DIR)
get_target_property(driver_dir dazaraz BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${tolvex_dir} ${driver_dir})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Every package has in /usr/share/doc/<package> the copyright file
# (packaging/copyright, machine-readable) and the changelog, compressed as
# Debian keeps it. The changelog's top entry must name this version.
file(STRINGS ${packaging_dir}/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^dazaraz \\(${deb_version}\\) ")
  message(FATAL_ERROR "packaging/changelog: the top entry is '${changelog_top}'; "
                      "the packages are version ${deb_version}: add an entry for it")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${packaging_dir}/changelog)
set(changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9n INPUT_FILE ${packaging_dir}/changelog OUTPUT_FILE ${changelog_gz}
                RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip -9n of packaging/changelog failed (${gzip_status})")
endif()

# dazaraz_deb_package(COMPONENT PACKAGE SECTION SYNOPSIS DESCRIPTION
#                     [DEPENDS COMPONENT...] [STRIP TARGET...])
# makes the install component COMPONENT the package PACKAGE. Its extended
# DESCRIPTION is text of lines up to 79 characters, paragraphs apart by an
# empty line. From packaging/PACKAGE/ it takes the control files there
# (triggers, maintainer scripts, conffiles) and lintian-overrides, which
# join those of every package in packaging/lintian-overrides.
# STRIP names the component's programs and libraries, which the package
# gets stripped as Debian strips them. The debugging symbols of its programs
# and shared libraries go to the package PACKAGE-dbgsym (component
# COMPONENT_dbgsym), where debuggers find them by build ID; static
# libraries only lose theirs. Its shared libraries are listed in the
# package's shlibs file, so that packages built against them depend on
# exactly this version.
# What only the packages need (the doc files, the stripping, the symbols) is
# installed only for them (EXCLUDE_FROM_ALL): a plain cmake --install leaves
# it out and installs the programs as built.
set(CPACK_COMPONENTS_ALL "")
function(dazaraz_deb_package component package section synopsis description)
  cmake_parse_arguments(PARSE_ARGV 5 arg "" "" "DEPENDS;STRIP")
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${synopsis}\n${description}" PARENT_SCOPE)
  set(CPACK_COMPONENT_${upper}_DEPENDS ${arg_DEPENDS} PARENT_SCOPE)
  set(own_dir ${packaging_dir}/${package})
  set(control_extra "")
  foreach(control_file IN ITEMS triggers conffiles preinst postinst prerm postrm)
    if(EXISTS ${own_dir}/${control_file})
      list(APPEND control_extra ${own_dir}/${control_file})
    endif()
  endforeach()

  set(components ${component})
  set(shlibs "")
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/DebugSymbols.cmake)
  set(debug_component ${component}_dbgsym)
  foreach(target IN LISTS arg_STRIP)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set(dir ${CMAKE_INSTALL_BINDIR})
    else()
      set(dir ${CMAKE_INSTALL_LIBDIR})
    endif()
    install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" -DMODE=strip -DTYPE=${type}
        \"-DSTRIP=${CMAKE_STRIP}\" \"-DFILE=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/$<TARGET_FILE_NAME:${target}>\"
        -P \"${script}\" COMMAND_ERROR_IS_FATAL ANY)"
      COMPONENT ${component} EXCLUDE_FROM_ALL)
    if(type STREQUAL "STATIC_LIBRARY")
      continue()
    elseif(type STREQUAL "SHARED_LIBRARY")
      get_target_property(name ${target} OUTPUT_NAME)
      if(NOT name)
        set(name ${target})
      endif()
      get_target_property(soversion ${target} SOVERSION)
      string(APPEND shlibs "lib${name} ${soversion} ${package} (= ${deb_version})\n")
    endif()
    install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" -DMODE=keep-debug
        \"-DOBJCOPY=${CMAKE_OBJCOPY}\" \"-DREADELF=${CMAKE_READELF}\" \"-DFILE=$<TARGET_FILE:${target}>\"
        \"-DDEBUG_ROOT=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/debug\" -P \"${script}\"
        COMMAND_ERROR_IS_FATAL ANY)"
      COMPONENT ${debug_component} EXCLUDE_FROM_ALL)
    if(NOT debug_component IN_LIST components)
      list(APPEND components ${debug_component})
      string(TOUPPER ${debug_component} debug_upper)
      set(CPACK_DEBIAN_${debug_upper}_PACKAGE_NAME ${package}-dbgsym PARENT_SCOPE)
      set(CPACK_DEBIAN_${debug_upper}_PACKAGE_SECTION debug PARENT_SCOPE)
      set(CPACK_DEBIAN_${debug_upper}_DESCRIPTION "debug symbols for ${package}
The debugging symbols of the programs and libraries of ${package}, which
debuggers find by build ID in /usr/lib/debug/.build-id." PARENT_SCOPE)
      set(CPACK_COMPONENT_${debug_upper}_DEPENDS ${component} PARENT_SCOPE)
      set(CPACK_DEBIAN_${debug_upper}_PACKAGE_SHLIBDEPS OFF PARENT_SCOPE)
    endif()
  endforeach()
  if(shlibs)
    file(WRITE ${PROJECT_BINARY_DIR}/packaging/${package}/shlibs "${shlibs}")
    list(APPEND control_extra ${PROJECT_BINARY_DIR}/packaging/${package}/shlibs)
  endif()
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA "${control_extra}" PARENT_SCOPE)

  # The doc files, and lintian's overrides: those of every package
  # (packaging/lintian-overrides) and the package's own.
  foreach(c IN LISTS components)
    if(c STREQUAL component)
      set(doc_package ${package})
    else()
      set(doc_package ${package}-dbgsym)
    endif()
    install(FILES ${packaging_dir}/copyright ${changelog_gz}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${doc_package} COMPONENT ${c} EXCLUDE_FROM_ALL)
    set(overrides "")
    foreach(overrides_file IN ITEMS ${packaging_dir}/lintian-overrides ${packaging_dir}/${doc_package}/lintian-overrides)
      if(EXISTS ${overrides_file})
        file(READ ${overrides_file} text)
        string(APPEND overrides "${text}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${overrides_file})
      endif()
    endforeach()
    if(overrides)
      file(WRITE ${PROJECT_BINARY_DIR}/packaging/${doc_package}/lintian-overrides "${overrides}")
      install(FILES ${PROJECT_BINARY_DIR}/packaging/${doc_package}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${doc_package}
        COMPONENT ${c} EXCLUDE_FROM_ALL)
    endif()
  endforeach()
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${components} PARENT_SCOPE)
endfunction()

set(about [=[
DAZARAZ is a serial-line driver for one programmable controller of the
EM II series (CPU module CPM-E3). A host application loads it into its own
process and calls its one exported function, KivMain, to check tag
addresses, read and write tags and manage the serial port.]=])

# The packages, one per install component.
dazaraz_deb_package(runtime libdazaraz1 libs
  "serial-line driver for EM II controllers (CPM-E3)" "${about}

This package holds the driver, libdazaraz.so.1 (also under the plain name
libdazaraz.so, by which hosts load it), and libtolvex.so.1, which takes the
driver's log lines to the host or to standard error."
  STRIP dazaraz tolvex)
dazaraz_deb_package(dev libdazaraz-dev libdevel
  "development files for the DAZARAZ controller driver" "${about}

This package holds what a host needs to be built: the header with the host
records and KivMain, libtolvex's header and link, dazaraz.pc and the CMake
package, the controller simulator's library for a host's own tests, and the
manual page dazaraz-host(7)."
  DEPENDS runtime STRIP dazaraz_sim dazaraz_linetrace)
dazaraz_deb_package(tools dazaraz-tools utils
  "command-line host and simulator for the DAZARAZ driver" "${about}

dazaraz reads, writes and polls tags from the shell, traces the line, runs
the driver against a built-in simulator (dazaraz demo) and serves tags over
Modbus TCP and MQTT (dazaraz gateway). dazaraz-sim is a simulated controller
on a pseudo-terminal."
  DEPENDS runtime STRIP dazaraz_cli dazaraz-sim)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "pkgconf | pkg-config")

# The gateway's service package (when the gateway is built).
include(${CMAKE_CURRENT_LIST_DIR}/GatewayPackage.cmake)
# A cross build's packages: the target's architecture and dependencies.
include(${CMAKE_CURRENT_LIST_DIR}/CrossPackaging.cmake)

include(CPack)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  cpack_add_component(${component} DEPENDS ${CPACK_COMPONENT_${upper}_DEPENDS})
endforeach()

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
