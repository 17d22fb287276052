# Tests of the C interface as a user sees it: the exported symbols, the header on its own in C
# and C++, and the installed tree.
set(ZT_CAPI_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

add_test(NAME CapiExports.ExactlyTheHeaderInterface
  COMMAND ${ZT_CAPI_TEST_DIR}/check_exports.sh ${PROJECT_SOURCE_DIR}/include/ztTDC.h
          $<TARGET_FILE:ztTDC>)

add_test(NAME CapiHeader.CompilesAsC11
  COMMAND ${CMAKE_C_COMPILER} -std=c11 -Wall -Wextra -Werror -pedantic -fsyntax-only
          -I${PROJECT_SOURCE_DIR}/include ${ZT_CAPI_TEST_DIR}/header_use.c)
foreach(std 11 20)
  add_test(NAME CapiHeader.CompilesAsCxx${std}
    COMMAND ${CMAKE_CXX_COMPILER} -x c++ -std=c++${std} -Wall -Wextra -Werror -pedantic
            -fsyntax-only -I${PROJECT_SOURCE_DIR}/include ${ZT_CAPI_TEST_DIR}/header_use.c)
endforeach()

# The consumer must be built with the sanitizer the library was built with.
set(ZT_CONSUMER_FLAGS "")
if(ZT_SANITIZE)
  set(ZT_CONSUMER_FLAGS "-fsanitize=address,undefined")
elseif(ZT_TSAN)
  set(ZT_CONSUMER_FLAGS "-fsanitize=thread")
endif()
add_test(NAME CapiInstall.ConsumerBuildsAgainstInstalledTree
  COMMAND ${ZT_CAPI_TEST_DIR}/install_consumer.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
          ${PROJECT_BINARY_DIR}/capi-install-test ${CMAKE_C_COMPILER} "${ZT_CONSUMER_FLAGS}")
set_tests_properties(CapiInstall.ConsumerBuildsAgainstInstalledTree PROPERTIES TIMEOUT 300)
