# Strips a program or shared library that a package installs, or puts its
# debugging symbols where the debugger looks for them by build ID. Run by
# the packages' install rules (cmake/Packaging.cmake):
#
#   cmake -DMODE=strip -DSTRIP=strip -DTYPE=<target type> -DFILE=<installed file> -P DebugSymbols.cmake
#   cmake -DMODE=keep-debug -DOBJCOPY=objcopy -DREADELF=readelf -DFILE=<built file>
#         -DDEBUG_ROOT=<prefix>/lib/debug -P DebugSymbols.cmake
#
# strip: as Debian strips, the sections .comment and .note and: from a
# program the symbol table too, from a shared library what no other object
# needs (its dynamic symbols stay), from a static library the debugging
# sections only (its symbols are what a link needs). keep-debug: <DEBUG_ROOT>/.build-id/xx/yyyy.debug with
# compressed debugging sections, from the file as built (the installed one
# has the same build ID).
cmake_minimum_required(VERSION 3.25)

if(MODE STREQUAL "strip")
  set(options --remove-section=.comment --remove-section=.note)
  if(TYPE STREQUAL "SHARED_LIBRARY")
    list(APPEND options --strip-unneeded)
  elseif(TYPE STREQUAL "STATIC_LIBRARY")
    list(APPEND options --strip-debug --enable-deterministic-archives)
  endif()
  execute_process(COMMAND ${STRIP} ${options} ${FILE} COMMAND_ERROR_IS_FATAL ANY)
elseif(MODE STREQUAL "keep-debug")
  execute_process(COMMAND ${READELF} -n ${FILE} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${FILE} has no build ID (link with --build-id)")
  endif()
  set(debug_file ${DEBUG_ROOT}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
  get_filename_component(debug_dir ${debug_file} DIRECTORY)
  file(MAKE_DIRECTORY ${debug_dir})
  execute_process(COMMAND ${OBJCOPY} --only-keep-debug --compress-debug-sections ${FILE} ${debug_file}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD ${debug_file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  message(STATUS "Debugging symbols: ${debug_file}")
else()
  message(FATAL_ERROR "DebugSymbols.cmake: MODE must be strip or keep-debug")
endif()
