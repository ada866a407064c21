# Installs the client library with its headers, the host platform it runs on,
# a CMake package (find_package(messagebus CONFIG) gives messagebus::messagebus),
# a pkg-config file, and the programs: the bus daemon and the mbus tool.
include(CMakePackageConfigHelpers)

set(MESSAGEBUS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/messagebus)

install(TARGETS messagebus rux_platform rux_platform_headers
  EXPORT messagebusTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The programs find the installed libraries through their RPATH ($ORIGIN/../lib).
install(TARGETS messagebusd mbus RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/messagebus/include/messagebus
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/platform/include/rux/ipc.h
  ${PROJECT_SOURCE_DIR}/platform/include/rux/logger.h
  ${PROJECT_SOURCE_DIR}/platform/include/rux/host_services.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rux)

install(EXPORT messagebusTargets NAMESPACE messagebus:: DESTINATION ${MESSAGEBUS_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/messagebusConfig.cmake.in
  ${PROJECT_BINARY_DIR}/messagebusConfig.cmake
  INSTALL_DESTINATION ${MESSAGEBUS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/messagebusConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/messagebusConfig.cmake
  ${PROJECT_BINARY_DIR}/messagebusConfigVersion.cmake
  DESTINATION ${MESSAGEBUS_CMAKE_DIR})

# The prefix of the pkg-config file is known only when installing (it may be
# given as `cmake --install --prefix`), so the file is finished then: the
# first pass fills in everything else and leaves @MESSAGEBUS_PC_PREFIX@.
set(MESSAGEBUS_PC_PREFIX "@MESSAGEBUS_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/messagebus.pc.in ${PROJECT_BINARY_DIR}/messagebus.pc.in @ONLY)
install(CODE "
  set(MESSAGEBUS_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/messagebus.pc.in\" \"${PROJECT_BINARY_DIR}/messagebus.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/messagebus.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
