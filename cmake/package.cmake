# The Debian packages (cpack -G DEB, from any build folder; the `package`
# preset makes the release build of them):
#   corvane         the command, its manual page and its completions; it
#                   depends only on the run-time libraries it loads
#   libcorvane-dev  the headers, the library, its CMake and pkg-config files
# Each holds its copyright file and changelog in /usr/share/doc/PACKAGE.
set(CORVANE_PACKAGE_MAINTAINER "corvane developers <corvane@example.org>"
    CACHE STRING "The Maintainer of the Debian packages: Name <address>")
set(CORVANE_DEBIAN_REVISION 1 CACHE STRING "The Debian revision of the packages' version")
set(CORVANE_DEBIAN_VERSION ${PROJECT_VERSION}-${CORVANE_DEBIAN_REVISION})

set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "corvane")
set(CPACK_PACKAGE_CONTACT "${CORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package has a summary of its own, the first line of its description.
# CPack puts CPACK_PACKAGE_DESCRIPTION_SUMMARY before every package's
# description unless it is CPack's own default, which this is.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
# Whatever prefix the build folder installs to, the packages install to /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# One package per group. The licence the install puts beside the command
# (component `license`) stays out: each package's copyright file says it.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime runtime_debian dev dev_debian)
set(CPACK_COMPONENT_RUNTIME_GROUP command)
set(CPACK_COMPONENT_RUNTIME_DEBIAN_GROUP command)
set(CPACK_COMPONENT_DEV_GROUP dev)
set(CPACK_COMPONENT_DEV_DEBIAN_GROUP dev)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CORVANE_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_COMMAND_PACKAGE_NAME corvane)
set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION net)
set(CPACK_DEBIAN_COMMAND_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_COMMAND_DESCRIPTION
  "list the users of a Git hosting server
corvane lists the users of a Git hosting server through the administrative
users endpoint of its REST API 1.0, as text, JSON, JSON lines or a table,
with HTTP Basic credentials or a bearer token, within a deadline.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libcorvane-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "C++20 client library for the REST API 1.0 of a Git hosting server
corvanev1 is a C++20 client library for the REST API 1.0 of a Git hosting
server: configuration, a client bound to a context, requests, paged
listings and retries, with results returned beside an error value.

This package holds the headers, the static library and its CMake and
pkg-config files.")
# A program built against the static library links libcurl and zlib too.
if(BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "corvane (= ${CORVANE_DEBIAN_VERSION})")
else()
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libcurl4-openssl-dev | libcurl-dev, zlib1g-dev")
endif()

# The copyright file and the changelog of each package, compressed as
# Debian's policy asks; only the packages install them.
set(debian_dir ${PROJECT_BINARY_DIR}/debian)
configure_file(cmake/debian/changelog.in ${debian_dir}/changelog @ONLY)
corvane_gzip(${debian_dir}/changelog ${debian_dir}/changelog.Debian.gz corvane_debian_changelog)
foreach(package IN ITEMS corvane:runtime_debian libcorvane-dev:dev_debian)
  string(REPLACE ":" ";" package ${package})
  list(GET package 0 name)
  list(GET package 1 component)
  install(FILES cmake/debian/copyright ${debian_dir}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
