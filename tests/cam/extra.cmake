# Blob algorithm libraries of the blob-finder tests, found by their bare names through the test
# program's run path, as the blob finder loads "lib" + name + ".so".
set(ZT_BLOBLIB_DIR ${CMAKE_CURRENT_BINARY_DIR}/cam)
set(ZT_BLOBLIB_TARGETS "")
foreach(spec "zttestblob:1" "zttestblob2:2" "zttestnoblob:0")
  string(REPLACE ":" ";" parts "${spec}")
  list(GET parts 0 name)
  list(GET parts 1 variant)
  add_library(${name} SHARED ${CMAKE_CURRENT_LIST_DIR}/blob_algorithm_lib.cpp)
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ZT_BLOBLIB_DIR})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(${name} PRIVATE BLOB_VARIANT=${variant})
  list(APPEND ZT_BLOBLIB_TARGETS ${name})
endforeach()
add_dependencies(zt_tests ${ZT_BLOBLIB_TARGETS})
# A bare-name dlopen follows the executable's DT_RPATH, not a RUNPATH.
target_link_options(zt_tests PRIVATE -Wl,--disable-new-dtags -Wl,-rpath,${ZT_BLOBLIB_DIR})
