# What `cmake --install` puts in place and what `cpack` packs, in two components:
#   server  telvo-server, its systemd unit and a sample configuration folder
#   client  libtelvo with its headers, CMake package and pkg-config file, telvo-query and
#           the explorer (when it is built)
# Headers: the staged public headers (cmake/TelvoPublicApi.cmake) go to <include>/telvo/,
# internal ones they need to <include>/telvo/detail/; applications include <telvo/...>.
include(CMakePackageConfigHelpers)

set(TELVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Telvo)

install(TARGETS telvo-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/telvo-server.service
        DESTINATION lib/systemd/system COMPONENT server)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/config/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/telvo/config COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/docs/operator-guide.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/telvo COMPONENT server)

install(TARGETS telvo EXPORT TelvoTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The Qt adapters' headers are staged (under telvo/qt/) only when the adapters are built.
install(DIRECTORY ${TELVO_STAGED_INCLUDE_DIR}/telvo DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/docs/programmer-guide.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libtelvo COMPONENT client)
install(TARGETS telvo-query RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
# The Qt adapters go with the explorer that needs them.
if(TARGET telvo_qt)
  install(TARGETS telvo_qt LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client)
endif()
if(TARGET telvo-explorer)
  install(TARGETS telvo-explorer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
endif()

install(EXPORT TelvoTargets NAMESPACE Telvo:: DESTINATION ${TELVO_INSTALL_CMAKEDIR}
        COMPONENT client)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TelvoConfig.cmake.in
  ${CMAKE_BINARY_DIR}/generated/TelvoConfig.cmake INSTALL_DESTINATION ${TELVO_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/TelvoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/generated/TelvoConfig.cmake
              ${CMAKE_BINARY_DIR}/generated/TelvoConfigVersion.cmake
        DESTINATION ${TELVO_INSTALL_CMAKEDIR} COMPONENT client)

# pkg-config: paths relative to the file itself, so that any install prefix works.
file(RELATIVE_PATH TELVO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/telvo.pc.in ${CMAKE_BINARY_DIR}/generated/telvo.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/telvo.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT client)

# ---- Debian packages: `cpack` in the build folder makes one per component -----------------
set(CPACK_PACKAGE_NAME telvo)
set(CPACK_PACKAGE_VENDOR "Telvo")
set(CPACK_PACKAGE_CONTACT "Telvo maintainers <telvo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Three-tier database middleware")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server client)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME telvo-server)
# Library dependencies come from dpkg-shlibdeps (Qt's too, when the console is built in).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
  "Telvo server: a pool of database connections served over TCP (PostgreSQL, SQLite)")
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME libtelvo)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
  "Telvo client library (libtelvo) with headers, CMake and pkg-config files, and telvo-query")
include(CPack)
