include(CMakePackageConfigHelpers)

install(EXPORT accountiTargets
  NAMESPACE accounti::
  FILE accountiTargets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/accounti
  COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/accountiConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/accountiConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/accounti)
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
