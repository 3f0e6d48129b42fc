# accounti_shared_library(NAME SOURCES...): one of the project's shared libraries, with its public
# headers in include/NAME beside it, the alias accounti::NAME, and its install rules.
function(accounti_shared_library name)
  add_library(${name} SHARED ${ARGN})
  add_library(accounti::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 1 EXPORT_NAME ${name})
  # The shared objects are the runtime package's; their link names and headers the dev one's.
  install(TARGETS ${name} EXPORT accountiTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(DIRECTORY include/${name} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
endfunction()
