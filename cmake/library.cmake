# Usage requirements and build settings of the corvanev1 library.

# Users write #include <corvane/corvane.h>. In the build tree that folder is
# made at configure time: a link to each public header and to nothing else,
# so that a project which adds this one as a subdirectory reaches the same
# headers as one using the installed tree, and no private one (platform/
# detail/..., cmd/...). An older build's link to the whole source tree goes
# first (removed as a link: what it points to stays).
set(CORVANE_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/include)
if(IS_SYMLINK ${CORVANE_INCLUDE_ROOT}/corvane)
  file(REMOVE ${CORVANE_INCLUDE_ROOT}/corvane)
endif()
file(REMOVE_RECURSE ${CORVANE_INCLUDE_ROOT}/corvane)
foreach(header IN LISTS CORVANE_PUBLIC_HEADERS)
  get_filename_component(dir ${CORVANE_INCLUDE_ROOT}/corvane/${header} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${CORVANE_INCLUDE_ROOT}/corvane/${header} SYMBOLIC)
endforeach()
target_include_directories(corvanev1 PUBLIC
  $<BUILD_INTERFACE:${CORVANE_INCLUDE_ROOT}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

target_compile_features(corvanev1 PUBLIC cxx_std_20)
target_compile_definitions(corvanev1 PRIVATE CORVANE_VERSION="${PROJECT_VERSION}")

# Only the declarations marked CORVANE_EXPORT (platform/export.h) are
# visible outside a shared library.
set_target_properties(corvanev1 PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  EXPORT_NAME corvanev1)

# A shared library keeps libcurl and zlib to itself; a static one passes them on.
target_link_libraries(corvanev1 PUBLIC Threads::Threads)
if(BUILD_SHARED_LIBS)
  target_link_libraries(corvanev1 PRIVATE $<BUILD_INTERFACE:CURL::libcurl> $<BUILD_INTERFACE:ZLIB::ZLIB>)
  target_link_options(corvanev1 PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/corvanev1.map -Wl,--no-undefined)
  set_property(TARGET corvanev1 APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/corvanev1.map)
else()
  target_link_libraries(corvanev1 PRIVATE CURL::libcurl ZLIB::ZLIB)
endif()

# What the tests link: the library itself, or, when it is shared and so
# shows only its public API, the same sources as a static library, for
# the tests of internal units.
function(corvane_internal_library out)
  if(NOT BUILD_SHARED_LIBS)
    set(${out} corvanev1 PARENT_SCOPE)
    return()
  endif()
  if(NOT TARGET corvane_internal)
    get_target_property(sources corvanev1 SOURCES)
    list(TRANSFORM sources PREPEND ${PROJECT_SOURCE_DIR}/)
    add_library(corvane_internal STATIC EXCLUDE_FROM_ALL ${sources})
    target_include_directories(corvane_internal PUBLIC ${CORVANE_INCLUDE_ROOT})
    target_compile_features(corvane_internal PUBLIC cxx_std_20)
    target_compile_definitions(corvane_internal PRIVATE CORVANE_VERSION="${PROJECT_VERSION}")
    target_link_libraries(corvane_internal PRIVATE CURL::libcurl ZLIB::ZLIB
                          PUBLIC Threads::Threads)
  endif()
  set(${out} corvane_internal PARENT_SCOPE)
endfunction()

# The command links the C++ runtime in when the library is static: loading
# and relocating libstdc++.so is a large part of a short command's start-up.
# With a shared library it uses the runtime that library loads, never a
# second copy; nor under the sanitizers, whose runtime provides operator new.
function(corvane_command_runtime target)
  if(NOT BUILD_SHARED_LIBS AND NOT CORVANE_SANITIZE AND NOT CORVANE_FUZZ AND NOT CORVANE_TSAN)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  if(BUILD_SHARED_LIBS)
    file(RELATIVE_PATH rel ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${rel}")
  endif()
endfunction()
