include(CMakePackageConfigHelpers)

install(EXPORT accountiTargets
  NAMESPACE accounti::
  FILE accountiTargets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/accounti
  COMPONENT dev)

set(ACCOUNTI_IDL_DIR ${CMAKE_INSTALL_DATADIR}/accounti/idl)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/accountiConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/accountiConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/accounti
  PATH_VARS ACCOUNTI_IDL_DIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/accountiConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/accountiConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/accountiConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/accounti
  COMPONENT dev)

# The pkg-config file finds the tree relative to itself, so that the installed tree can move.
file(RELATIVE_PATH ACCOUNTI_PC_TO_INCLUDE /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root/${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/accounti.pc.in ${CMAKE_CURRENT_BINARY_DIR}/accounti.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/accounti.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The interface compiler, for modules of the runtime's users: the program, its grammar and
# templates, and the CMake function that adds its units to a target (accounti_idl_generate).
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/idl/accounti-idl DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/tools/idl/accounti_idl.py ${PROJECT_SOURCE_DIR}/tools/idl/accounti.lark
  DESTINATION ${CMAKE_INSTALL_DATADIR}/accounti/idl COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/idl/templates DESTINATION ${CMAKE_INSTALL_DATADIR}/accounti/idl
  COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/AccountiIdl.cmake DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/accounti
  COMPONENT dev)
