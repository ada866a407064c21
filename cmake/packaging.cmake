# The systemd user unit of the daemon, and `make package`: one Debian package
# (CPack) with the library, its headers, the host platform, the daemon, the
# tool and the unit. Dependencies are found by dpkg-shlibdeps.

# ExecStart names the installed daemon, so the unit is finished at install
# time, when the prefix is known (as for the pkg-config file).
set(MESSAGEBUS_UNIT_BINDIR "@MESSAGEBUS_UNIT_BINDIR@")
configure_file(${PROJECT_SOURCE_DIR}/packaging/messagebusd.service.in
  ${PROJECT_BINARY_DIR}/messagebusd.service.in @ONLY)
install(CODE "
  set(MESSAGEBUS_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${PROJECT_BINARY_DIR}/messagebusd.service.in\" \"${PROJECT_BINARY_DIR}/messagebusd.service\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/messagebusd.service DESTINATION lib/systemd/user)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME messagebus)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "The library, its headers and the host platform, with the bus daemon messagebusd, its systemd user unit and the mbus tool.")
set(CPACK_PACKAGE_CONTACT "messagebus developers <messagebus@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# librux_platform comes in the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/platform)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
