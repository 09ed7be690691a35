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
# A stripping install (install/strip, and so the packages) strips the static
# library as Debian does: of its debugging information and of the sections
# no link reads.
if(NOT BUILD_SHARED_LIBS)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
        --remove-section=.note --enable-deterministic-archives
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:corvanev1>\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT dev)
endif()
if(TARGET corvane)
  install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

# The CMake package. A static library passes its use of libcurl and zlib on.
if(BUILD_SHARED_LIBS)
  set(CORVANE_CONFIG_DEPENDENCIES "")
else()
  set(CORVANE_CONFIG_DEPENDENCIES "find_dependency(CURL)\nfind_dependency(ZLIB)")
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

# Compresses `in` into `out` at build time (gzip -9n: the smallest file,
# the same bytes from build to build), for the target `target`.
function(corvane_gzip in out target)
  find_program(CORVANE_GZIP gzip REQUIRED)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CORVANE_GZIP} -9nc ${in} > ${out}
    DEPENDS ${in}
    COMMENT "Compressing ${out}")
  add_custom_target(${target} ALL DEPENDS ${out})
endfunction()

# The licence (which the packages leave to their copyright files), the
# README, the manual page, compressed, and the completions, each where its
# shell looks for it.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
corvane_gzip(${PROJECT_SOURCE_DIR}/docs/corvane.1 ${PROJECT_BINARY_DIR}/corvane.1.gz corvane_man_page)
install(FILES ${PROJECT_BINARY_DIR}/corvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
foreach(completion IN ITEMS bash-completion/completions/corvane zsh/vendor-completions/_corvane
                            fish/vendor_completions.d/corvane.fish)
  get_filename_component(dir ${completion} DIRECTORY)
  install(FILES share/${completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/${dir} COMPONENT runtime)
endforeach()
