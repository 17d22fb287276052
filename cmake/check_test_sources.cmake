# cmake -DSOURCE_DIR=<tests/> -DBUILT=<file listing the built test sources> -P check_test_sources.cmake
# Fails naming every C++ source under SOURCE_DIR (whatever its suffix: .cpp, .cc, .cxx, .c++,
# .C) that defines a test (a TEST, TEST_F, TEST_P, TYPED_TEST or TYPED_TEST_P line) but is not
# compiled into the test program: the program only takes tests/**/test_*.cpp (and
# tests/support/), so such a file's tests would never run.
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${BUILT} built)
file(GLOB_RECURSE sources ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.cc ${SOURCE_DIR}/*.cxx ${SOURCE_DIR}/*.c++
     ${SOURCE_DIR}/*.C)
set(unbuilt "")
foreach(source IN LISTS sources)
  if(source IN_LIST built)
    continue()
  endif()
  file(STRINGS ${source} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
  if(lines)
    file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
    string(APPEND unbuilt "\n  tests/${name}")
  endif()
endforeach()
if(unbuilt)
  message(FATAL_ERROR "These files define tests but are not built: only tests/**/test_*.cpp are; "
                      "rename them test_<name>.cpp:${unbuilt}")
endif()
