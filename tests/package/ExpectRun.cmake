# Runs one program and checks how it ended: its exit status, and what it
# wrote to standard output and to standard error (regular expressions).
# Usage: cmake -DCOMMAND=prog;arg... -DSTATUS=n [-DSTDOUT=regex] [-DSTDERR=regex]
#              [-DNOT_STDOUT=regex] -P ExpectRun.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE errtext
                TIMEOUT 60)
set(failed OFF)
if(NOT status STREQUAL "${STATUS}")
  message(SEND_ERROR "exit status '${status}', expected ${STATUS}")
  set(failed ON)
endif()
if(DEFINED STDOUT AND NOT out MATCHES "${STDOUT}")
  message(SEND_ERROR "standard output does not match '${STDOUT}'")
  set(failed ON)
endif()
if(DEFINED NOT_STDOUT AND out MATCHES "${NOT_STDOUT}")
  message(SEND_ERROR "standard output matches '${NOT_STDOUT}'")
  set(failed ON)
endif()
if(DEFINED STDERR AND NOT errtext MATCHES "${STDERR}")
  message(SEND_ERROR "standard error does not match '${STDERR}'")
  set(failed ON)
endif()
if(failed)
  message(FATAL_ERROR "${COMMAND}\n--- standard output\n${out}--- standard error\n${errtext}")
endif()
