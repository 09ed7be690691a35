# What `cmake --install` puts where (every path under GNUInstallDirs).
include(CMakePackageConfigHelpers)

set(CORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/corvane)

# Headers keep their layout under include/corvane/.
foreach(header IN LISTS CORVANE_PUBLIC_HEADERS)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane/${dir} COMPONENT dev)
endforeach()

install(TARGETS corvanev1 EXPORT corvaneTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
if(TARGET corvane)
  install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

# The CMake package. A static library passes its use of libcurl and ISA-L
# on, with the module that finds ISA-L.
if(BUILD_SHARED_LIBS)
  set(CORVANE_CONFIG_DEPENDENCIES "")
else()
  set(CORVANE_CONFIG_DEPENDENCIES "find_dependency(CURL)\nfind_dependency(ISAL)")
  install(FILES cmake/FindISAL.cmake DESTINATION ${CORVANE_CMAKE_DIR} COMPONENT dev)
endif()
install(EXPORT corvaneTargets NAMESPACE corvane:: DESTINATION ${CORVANE_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/corvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/corvaneConfig.cmake INSTALL_DESTINATION ${CORVANE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/corvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/corvaneConfig.cmake ${PROJECT_BINARY_DIR}/corvaneConfigVersion.cmake
  DESTINATION ${CORVANE_CMAKE_DIR} COMPONENT dev)

# pkg-config, relocatable: the prefix is found from the file's own place.
file(RELATIVE_PATH CORVANE_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" CORVANE_PC_PREFIX "${CORVANE_PC_PREFIX}")
if(BUILD_SHARED_LIBS)
  set(CORVANE_PC_REQUIRES Requires.private)
else()
  set(CORVANE_PC_REQUIRES Requires)
endif()
configure_file(cmake/corvane.pc.in ${PROJECT_BINARY_DIR}/corvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/corvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The licence, the manual page and the completions, each where its shell
# looks for it.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES docs/corvane.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
foreach(completion IN ITEMS bash-completion/completions/corvane zsh/vendor-completions/_corvane
                            fish/vendor_completions.d/corvane.fish)
  get_filename_component(dir ${completion} DIRECTORY)
  install(FILES share/${completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/${dir} COMPONENT runtime)
endforeach()
