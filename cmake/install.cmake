# Installation: the shared library with its SONAME links, the public header, a pkg-config file
# and a CMake package configuration (target ztTDC::ztTDC).
include(CMakePackageConfigHelpers)

set(ZT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ztTDC)

install(TARGETS ztTDC EXPORT ztTDCTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/ztTDC.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT ztTDCTargets NAMESPACE ztTDC:: FILE ztTDCTargets.cmake
  DESTINATION ${ZT_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ztTDCConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ztTDCConfig.cmake INSTALL_DESTINATION ${ZT_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ztTDCConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ztTDCConfig.cmake ${PROJECT_BINARY_DIR}/ztTDCConfigVersion.cmake
  DESTINATION ${ZT_INSTALL_CMAKEDIR})

# The pkg-config file finds its prefix relative to itself, so the installed tree can be moved
# (and installed with `cmake --install --prefix`).
file(RELATIVE_PATH ZT_PC_PREFIX_REL ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZT_PC_PREFIX_REL "${ZT_PC_PREFIX_REL}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/ztTDC.pc.in ${PROJECT_BINARY_DIR}/ztTDC.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ztTDC.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The installed library finds the device-class modules it loads beside itself.
set_target_properties(ztTDC PROPERTIES INSTALL_RPATH "$ORIGIN")

# Everything the install copies, to build just that (`./run install`).
add_custom_target(zt_install_parts)
add_dependencies(zt_install_parts ztTDC ${ZT_DEVCLASS_MODULES})
if(TARGET okFrontPanel_fake)
  add_dependencies(zt_install_parts okFrontPanel_fake)
endif()
