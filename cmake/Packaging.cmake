# Debian packages, one per component (cpack -G DEB, from a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr): libaccounti1 (the shared libraries), libaccounti-dev (headers,
# the CMake package, the pkg-config file), accounti-server (the server, its units, its user and
# group) and accounti-client.
set(CPACK_PACKAGE_NAME accounti)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "accounti maintainers <accounti@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remote interfaces of an accounting service, with their IPC runtime")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev server client)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
find_program(ACCOUNTI_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ACCOUNTI_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The project's own libraries are found in the packages built beside.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/platform/kiv ${CMAKE_BINARY_DIR}/platform/ipc2
      ${CMAKE_BINARY_DIR}/platform/accountsettings ${CMAKE_BINARY_DIR}/accounti)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libaccounti1)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "accounti: shared libraries (the module, its IPC runtime and trace facility)")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libaccounti-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "accounti: headers, CMake package, pkg-config file and the interface compiler")
# The interface compiler (accounti-idl) runs on these.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "python3, python3-lark, python3-jinja2")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME accounti-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "accounti: the example accounting server, its systemd units and its user")
set(CPACK_COMPONENT_SERVER_DEPENDS runtime)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/server/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/server/postrm)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME accounti-client)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "accounti: the command-line client of the accounting service")
set(CPACK_COMPONENT_CLIENT_DEPENDS runtime)
include(CPack)
