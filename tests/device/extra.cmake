# Stand-ins for the external access library, each as "libextlibaccess.so" in a directory of
# its own. They are on no search path of the test program: the tests that want one run in a
# child process whose LD_LIBRARY_PATH names its directory.
set(ZT_EXTLIB_DIR ${CMAKE_CURRENT_BINARY_DIR}/extlib)
foreach(variant "full" "noentry")
  set(target zt_test_extlib_${variant})
  add_library(${target} SHARED ${CMAKE_CURRENT_LIST_DIR}/extlib_fake_lib.cpp)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME extlibaccess LIBRARY_OUTPUT_DIRECTORY ${ZT_EXTLIB_DIR}/${variant})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE Threads::Threads)
  if(variant STREQUAL "noentry")
    target_compile_definitions(${target} PRIVATE EXTLIB_NO_ENTRY=1)
  endif()
  add_dependencies(zt_tests ${target})
endforeach()
target_compile_definitions(zt_tests PRIVATE ZT_EXTLIB_DIR="${ZT_EXTLIB_DIR}")
