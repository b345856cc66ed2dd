# FuzzBuild.cmake - the fuzz tree: everything under AddressSanitizer and
# UndefinedBehaviorSanitizer with libFuzzer's coverage instrumentation; the
# fuzz targets add libFuzzer's main. Only clang has libFuzzer.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "DAZARAZ_FUZZ needs clang (configure with the preset fuzz)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined -g)
add_link_options(-fsanitize=address,undefined)
add_subdirectory(src EXCLUDE_FROM_ALL)
# The simulator's library links the line decoder.
add_subdirectory(linetrace EXCLUDE_FROM_ALL)
add_subdirectory(sim EXCLUDE_FROM_ALL)
# Hosting the driver, for the targets of the host programs' input.
add_subdirectory(host/tolvex EXCLUDE_FROM_ALL)
add_subdirectory(host/core EXCLUDE_FROM_ALL)
# The gateway, for the targets of its input (when its libraries are there).
add_subdirectory(host/gateway EXCLUDE_FROM_ALL)
add_subdirectory(fuzz)
