# Fails unless the shared library at LIBRARY has exactly one dynamic symbol
# err, undefined and versioned TOLVEX_1.0: the reference that binds to a
# host's own err or to libtolvex's, never to the C library's err(3).
# READELF: the readelf of the library's toolchain (default readelf).
if(NOT READELF)
  set(READELF readelf)
endif()
execute_process(COMMAND ${READELF} --dyn-syms --wide ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}")
endif()
# A line of the table: Num: Value Size Type Bind Vis Ndx Name[@version] [(index)]
string(REGEX MATCHALL "[^\n]+ err(@[^ \n]*)?( \\([0-9]+\\))?\n" lines "${out}")
list(LENGTH lines count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${LIBRARY}: ${count} dynamic symbols named err, expected one:\n${lines}")
endif()
if(NOT lines MATCHES " UND err@TOLVEX_1\\.0( |\n)")
  message(FATAL_ERROR "${LIBRARY}: the reference to err is not err@TOLVEX_1.0 (undefined): ${lines}")
endif()
string(STRIP "${lines}" line)
message(STATUS "err: ${line}")
