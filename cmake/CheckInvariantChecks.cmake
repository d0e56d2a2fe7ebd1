# Production code stops on a broken invariant through QEL_CHECK only: no assert(), which release
# builds compile out, and no abort() of its own, which would print nothing about the values.
# Tests, test support, fuzz harnesses and benchmarks are free to do either. Run as a test:
#   cmake -DQEL_SOURCE_DIR=<source tree> -P CheckInvariantChecks.cmake
# Every line that breaks the rule is printed as "<file>:<line>: <text>"; any of them fails.

cmake_minimum_required(VERSION 3.25)

if(NOT QEL_SOURCE_DIR)
  message(FATAL_ERROR "QEL_SOURCE_DIR is not set")
endif()

file(GLOB_RECURSE sources RELATIVE ${QEL_SOURCE_DIR}
  ${QEL_SOURCE_DIR}/qel-*/include/*.hpp ${QEL_SOURCE_DIR}/qel-*/src/*.hpp
  ${QEL_SOURCE_DIR}/qel-*/src/*.cpp ${QEL_SOURCE_DIR}/qel-*/bin/*.hpp
  ${QEL_SOURCE_DIR}/qel-*/bin/*.cpp ${QEL_SOURCE_DIR}/standin/*/include/*.hpp
  ${QEL_SOURCE_DIR}/standin/*/src/*.hpp ${QEL_SOURCE_DIR}/standin/*/src/*.cpp)
# The check's own failure path is the one abort.
list(REMOVE_ITEM sources qel-support/src/check.cpp)

set(report "")
foreach(source IN LISTS sources)
  # One list item per line: the characters that a list treats specially are replaced first.
  file(READ ${QEL_SOURCE_DIR}/${source} content)
  string(REPLACE ";" "<semicolon>" content "${content}")
  string(REPLACE "[" "<open>" content "${content}")
  string(REPLACE "]" "<close>" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^[ \t]*//")
      continue()
    endif()
    if(line MATCHES "(^|[^A-Za-z0-9_])(assert|abort)[ \t]*\\(" OR line MATCHES "<cassert>|<assert\\.h>")
      string(STRIP "${line}" text)
      string(REPLACE "<semicolon>" ";" text "${text}")
      string(REPLACE "<open>" "[" text "${text}")
      string(REPLACE "<close>" "]" text "${text}")
      string(APPEND report "\n${source}:${number}: ${text}")
    endif()
  endforeach()
endforeach()

if(report)
  message(FATAL_ERROR "use QEL_CHECK instead:${report}")
endif()
list(LENGTH sources count)
message(STATUS "${count} production sources, none asserts or aborts by itself")
