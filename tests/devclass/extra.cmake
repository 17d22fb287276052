# Fake device-class modules for the loader tests, and the wiring that lets the test program's
# loader find them (and the real modules) by their bare file names.
set(ZT_FAKEMOD_DIR ${CMAKE_CURRENT_BINARY_DIR}/devclass)

add_library(ztFakeModuleState SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_module_state.cpp)
set_target_properties(ztFakeModuleState PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ZT_FAKEMOD_DIR})

# class number : exports : built-in version : built-in init answer
set(ZT_FAKE_MODULES
  "90:ENTRY::"                              # no module_version
  "91:VERSION:0,3,3:"                           # a version, no table
  "92:VERSION,ENTRY:0,1,5:"                 # index table only
  "93:VERSION,ENTRY,ENTRY1:0,3,3:"          # index and handle tables
  "94:VERSION,ENTRY,ENTRY1,ENTRY2:0,3,3:"   # all three tables
  "95:VERSION,ENTRY1:0,3,3:-10"             # handle table, init always fails
)
set(ZT_FAKE_MODULE_TARGETS "")
foreach(spec ${ZT_FAKE_MODULES})
  string(REPLACE ":" ";" parts "${spec}")
  list(GET parts 0 cls)
  list(GET parts 1 exports)
  list(GET parts 2 version)
  list(GET parts 3 initcode)
  string(REPLACE "," ";" exports "${exports}")
  string(REPLACE "," ";" version "${version}")
  set(tgt zt_fake_devclass${cls})
  add_library(${tgt} SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_module.cpp)
  set_target_properties(${tgt} PROPERTIES
    OUTPUT_NAME ztDeviceClass${cls} LIBRARY_OUTPUT_DIRECTORY ${ZT_FAKEMOD_DIR})
  target_link_libraries(${tgt} PRIVATE ztFakeModuleState)
  target_compile_definitions(${tgt} PRIVATE FAKE_CLASS=${cls})
  foreach(e ${exports})
    target_compile_definitions(${tgt} PRIVATE FAKE_${e})
  endforeach()
  if(version)
    list(GET version 0 vmaj)
    list(GET version 1 vmin)
    list(GET version 2 vpat)
    target_compile_definitions(${tgt} PRIVATE FAKE_MAJOR=${vmaj} FAKE_MINOR=${vmin} FAKE_PATCH=${vpat})
  endif()
  if(initcode)
    target_compile_definitions(${tgt} PRIVATE FAKE_INIT_CODE=${initcode})
  endif()
  list(APPEND ZT_FAKE_MODULE_TARGETS ${tgt})
endforeach()

target_link_libraries(zt_tests PRIVATE ztFakeModuleState)
if(TARGET okFrontPanel_fake)
  target_link_libraries(zt_tests PRIVATE okFrontPanel_fake)
  target_compile_definitions(zt_tests PRIVATE ZT_HAVE_FP_STANDIN=1)
endif()
# The loader's dlopen of a bare name follows the executable's DT_RPATH (a RUNPATH would not
# apply to it): point it at the real and the fake modules.
target_link_options(zt_tests PRIVATE -Wl,--disable-new-dtags
  -Wl,-rpath,${ZT_DEVCLASS_DIR}:${ZT_FAKEMOD_DIR})
add_dependencies(zt_tests ${ZT_FAKE_MODULE_TARGETS} ${ZT_DEVCLASS_MODULES})

# Exactly three symbols leave each real module.
foreach(m ${ZT_DEVCLASS_MODULES})
  add_test(NAME DevClassExports.${m}
    COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:${m}> -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake)
endforeach()
