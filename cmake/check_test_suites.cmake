# cmake -DPROGRAM=<test program> -DSOURCE_DIR=<tests/> -P check_test_suites.cmake
# Fails unless every suite the test program lists is found in a tests/**/test_*.cpp by the
# reading that picks the sources of a partial test build.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/test_suites.cmake)

execute_process(COMMAND ${PROGRAM} --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed: ${rc}")
endif()
# Suite lines start in column 0: "Suite.", "Prefix/Suite.", "Suite/0.  # TypeParam = ...",
# "Prefix/Suite/0.  # TypeParam = ...".
# Other lines in column 0 (gtest_main's greeting) do not end in a dot.
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(listed "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[^ ][^ ]*\\.(  #.*)?$")
    continue()
  endif()
  string(REGEX REPLACE "\\.(  #.*)?$" "" line "${line}")
  string(REGEX REPLACE "/[0-9]+$" "" line "${line}")
  string(REGEX REPLACE "^.*/" "" line "${line}")
  list(APPEND listed ${line})
endforeach()
list(REMOVE_DUPLICATES listed)

file(GLOB_RECURSE sources ${SOURCE_DIR}/test_*.cpp)
set(found "")
foreach(file IN LISTS sources)
  zt_suites_in_file(names ${file})
  list(APPEND found ${names})
endforeach()

set(missing "")
foreach(suite IN LISTS listed)
  if(NOT suite IN_LIST found)
    list(APPEND missing ${suite})
  endif()
endforeach()
list(LENGTH listed count)
if(missing)
  message(FATAL_ERROR "Suites of the test program that no TEST line of a test_*.cpp names "
                      "(a partial test build would leave them out): ${missing}")
endif()
message(STATUS "All ${count} suites found in their sources")
