# Install layout, the exported CMake package, the pkg-config file, the manual
# pages and the Debian packages. Included from the top CMakeLists after every
# target is defined.
#
# Two components, after Debian's own split for client tools:
#   Runtime     the four programs and their manual pages  -> tablekit-tools
#   Development headers, static library, CMake and pkg-config files -> libtablekit-dev

# On a multiarch system the library, its CMake package and tablekit.pc go under
# lib/<triplet>/, where Debian keeps architecture-specific development files
# and where pkg-config and find_package look for them, in /usr as in any other
# prefix. A value given with -D is kept. A tree configured before this rule
# holds GNUInstallDirs' plain lib, which is replaced once: the first time this
# rule runs, a value set with -D still has CMake's own help text.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{TABLEKIT_LIBDIR_CHOSEN})
  get_property(libdir_help CACHE CMAKE_INSTALL_LIBDIR PROPERTY HELPSTRING)
  if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} OR libdir_help STREQUAL "Object code libraries (lib)")
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}
      CACHE PATH "Object code libraries (LIBDIR)" FORCE)
  endif()
  set(TABLEKIT_LIBDIR_CHOSEN ON CACHE INTERNAL "CMAKE_INSTALL_LIBDIR has been chosen")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TABLEKIT_PROGRAM_NAMES fetch_datum store_datum bump_datum table_server)
set(TABLEKIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tablekit)
set(TABLEKIT_MAINTAINER "tablekit maintainers <maintainers@tablekit.example>")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tablekit-tools)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtablekit-dev)

# A program whose target is not defined in this tree is simply not installed.
foreach(program IN LISTS TABLEKIT_PROGRAM_NAMES)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  endif()
endforeach()

# Debian installs manual pages and changelogs compressed with gzip -9n (-n
# keeps the output reproducible); man reads the pages either way.
# tablekit_gzip(SOURCE COMPRESSED) makes COMPRESSED from SOURCE at build time.
find_program(TABLEKIT_GZIP gzip REQUIRED)
function(tablekit_gzip source compressed)
  string(REGEX REPLACE "\\.gz$" "" plain ${compressed})
  get_filename_component(name ${plain} NAME)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
    COMMAND ${TABLEKIT_GZIP} -9nf ${plain}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
endfunction()

set(compressed_pages "")
foreach(program IN LISTS TABLEKIT_PROGRAM_NAMES)
  tablekit_gzip(${PROJECT_SOURCE_DIR}/man/${program}.1 ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
  list(APPEND compressed_pages ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
endforeach()
add_custom_target(tablekit_man_pages ALL DEPENDS ${compressed_pages})
install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)

# What Debian asks of every package beside its files: in usr/share/doc/<package>/
# the licence as a machine-readable copyright file, made from LICENSE, and the
# packaging changelog; and lintian's override of the one tag that does not
# apply to packages made outside Debian. Only the packages carry them:
# EXCLUDE_FROM_ALL keeps them out of a plain cmake --install, and cpack
# installs each component by name, which includes them.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^.*\n\n(Permission is hereby granted)" "\\1" licence "${licence}")
string(STRIP "${licence}" licence)
# The format's continuation lines: one leading space, " ." for an empty line.
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " TABLEKIT_LICENSE_PARAGRAPHS " ${licence}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
tablekit_gzip(${CMAKE_CURRENT_LIST_DIR}/changelog.Debian ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
add_custom_target(tablekit_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
foreach(component IN ITEMS Runtime Development)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/lintian-overrides.in ${PROJECT_BINARY_DIR}/debian/${package} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/debian/${package}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

install(TARGETS tablekit EXPORT tablekitTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tablekit COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT tablekitTargets NAMESPACE tablekit:: DESTINATION ${TABLEKIT_CMAKE_DIR}
  COMPONENT Development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tablekitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/tablekitConfig.cmake
  INSTALL_DESTINATION ${TABLEKIT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/tablekitConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/tablekitConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/tablekitConfigVersion.cmake
  DESTINATION ${TABLEKIT_CMAKE_DIR} COMPONENT Development)

# tablekit.pc names the prefix it is installed under, which is known only at
# install time (cmake --install --prefix, or /usr when cpack stages a
# package): the rest is filled in now, the prefix by the install step.
set(TABLEKIT_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tablekit.pc.in ${PROJECT_BINARY_DIR}/cmake/tablekit.pc.in @ONLY)
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/cmake/tablekit.pc.in\" pc)
  string(CONFIGURE \"\${pc}\" pc @ONLY)
  set(pc_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/tablekit.pc\")
  message(STATUS \"Installing: \${pc_file}\")
  file(WRITE \"\${pc_file}\" \"\${pc}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc_file}\")"
  COMPONENT Development)

# cpack -G DEB (from the build tree) writes tablekit-tools_<version>_<arch>.deb
# and libtablekit-dev_<version>_<arch>.deb.
set(CPACK_PACKAGE_NAME tablekit)
set(CPACK_PACKAGE_VENDOR "tablekit developers")
set(CPACK_PACKAGE_CONTACT ${TABLEKIT_MAINTAINER})
# Each package's first description line is its own synopsis; an empty summary
# keeps CPack from putting the project's in front of it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
 "command-line clients and a stand-in server for a key/value table server
fetch_datum reads one cell of a table and prints its value, store_datum
writes one value into a cell and bump_datum adds one to the integer in a
cell, optionally inside a server-side transaction. table_server is a small
server for the same line protocol, listening on the loopback interface by
default, that keeps its tables in memory or, with -d, in an SQLite file.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
 "C++ library for the tablekit line protocol (development files)
The static library libtablekit.a and its headers: the protocol's message
model and line codec, the client base class the tablekit tools are built
on, and a POSIX socket and I/O utility layer. Ships a CMake package
(find_package(tablekit CONFIG), target tablekit::tablekit) and a pkg-config
file (tablekit).")

# The programs hold our library statically; what they still load is the C and
# C++ runtime, which dpkg-shlibdeps reads from the binaries themselves; with the
# C++ runtime linked in (TABLEKIT_STATIC_CXX_RUNTIME) that is the C library only.
# table_server alone loads the stores' libraries too: SQLite for its file store
# (-d FILE; 3.24 is the first release with the upserts the store writes),
# libpq for PostgreSQL (-d postgresql://...) and libmicrohttpd for its metrics (-M).
find_program(TABLEKIT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TABLEKIT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
elseif(TABLEKIT_STATIC_CXX_RUNTIME)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libsqlite3-0 (>= 3.24.0), libpq5, libmicrohttpd12")
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11), libsqlite3-0 (>= 3.24.0), libpq5, libmicrohttpd12")
endif()

include(CPack)
