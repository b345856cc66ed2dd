# Testing a cross build: GoogleTest for the target, and the emulator for the
# programs the tests start themselves.
#
# Debian's GoogleTest libraries are the build machine's; unless the target's
# are installed (libgtest-dev:<arch>), GoogleTest is built here for the
# target from Debian's sources (package googletest, /usr/src/googletest) and
# find_package(GTest) finds that build.
if(NOT CMAKE_CROSSCOMPILING OR NOT BUILD_TESTING)
  return()
endif()

set(gtest_config_dir ${PROJECT_BINARY_DIR}/googletest-package)
if(NOT GTest_DIR STREQUAL gtest_config_dir)
  find_package(GTest CONFIG QUIET)
endif()
if(NOT GTest_FOUND)
  set(DAZARAZ_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources, built for the target")
  if(NOT EXISTS ${DAZARAZ_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest for ${CMAKE_LIBRARY_ARCHITECTURE}: install googletest "
                        "(the sources) or switch the tests off (-DBUILD_TESTING=OFF)")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${DAZARAZ_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # A package file that names the targets just made, for find_package(GTest).
  file(WRITE ${gtest_config_dir}/GTestConfig.cmake
       "# GoogleTest built in this tree for the target: GTest::gtest and GTest::gtest_main.\n"
       "set(GTest_FOUND TRUE)\n")
  set(GTest_DIR ${gtest_config_dir} CACHE PATH "GoogleTest built for the target" FORCE)
  message(STATUS "GoogleTest: built for ${CMAKE_LIBRARY_ARCHITECTURE} from ${DAZARAZ_GOOGLETEST_SOURCE}")
endif()

# Tests that start a program of this build themselves (the command-line host,
# the gateway, the simulator) run it under the emulator too: ctest sets
# DAZARAZ_TEST_EMULATOR for every test of this tree, and the test harnesses
# put it in front of a program they start by path. Its presence also tells a
# test that it runs emulated, so that the few whose timing emulation cannot
# hold skip themselves and say why.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator_command)
  file(WRITE ${PROJECT_BINARY_DIR}/emulator-environment.cmake
       "set(ENV{DAZARAZ_TEST_EMULATOR} \"${emulator_command}\")\n")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
               ${PROJECT_BINARY_DIR}/emulator-environment.cmake)
endif()
