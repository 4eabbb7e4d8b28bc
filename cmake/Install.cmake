# Install layout, the exported CMake package, the pkg-config file, the manual
# pages and the Debian packages. Included from the top CMakeLists after every
# target is defined.
#
# Three components, after Debian's own split of a server from its clients:
#   Runtime     the three clients and their manual pages -> tablekit-tools
#   Server      table_server, its manual page, the systemd units, the
#               conffile and the maintainer scripts      -> tablekit-server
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
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tablekit-server)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtablekit-dev)

# The component that holds a program and its manual page.
function(tablekit_program_component program out)
  if(program STREQUAL "table_server")
    set(${out} Server PARENT_SCOPE)
  else()
    set(${out} Runtime PARENT_SCOPE)
  endif()
endfunction()

# A program whose target is not defined in this tree is simply not installed.
foreach(program IN LISTS TABLEKIT_PROGRAM_NAMES)
  if(TARGET ${program})
    tablekit_program_component(${program} component)
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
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
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
  tablekit_gzip(${PROJECT_SOURCE_DIR}/man/${program}.1 ${page})
  list(APPEND compressed_pages ${page})
  tablekit_program_component(${program} component)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
add_custom_target(tablekit_man_pages ALL DEPENDS ${compressed_pages})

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
foreach(component IN ITEMS Runtime Server Development)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/lintian-overrides.in ${PROJECT_BINARY_DIR}/debian/${package} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/debian/${package}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# The service: the units where Debian keeps a package's units, the conffile
# of its options, an instance's configuration as an example, and the
# maintainer scripts that make its user and enable it. Absolute paths, as
# the system's own places, so only the package carries them.
set(TABLEKIT_SERVICE_DIR ${PROJECT_SOURCE_DIR}/service)
install(FILES ${TABLEKIT_SERVICE_DIR}/tablekit-server.service ${TABLEKIT_SERVICE_DIR}/tablekit-server@.service
  DESTINATION /lib/systemd/system COMPONENT Server EXCLUDE_FROM_ALL)
install(FILES ${TABLEKIT_SERVICE_DIR}/tablekit-server.default RENAME tablekit-server
  DESTINATION /etc/default COMPONENT Server EXCLUDE_FROM_ALL)
install(FILES ${TABLEKIT_SERVICE_DIR}/instance.conf
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_SERVER_PACKAGE_NAME}/examples
  COMPONENT Server EXCLUDE_FROM_ALL)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${TABLEKIT_SERVICE_DIR}/postinst ${TABLEKIT_SERVICE_DIR}/prerm ${TABLEKIT_SERVICE_DIR}/postrm
  ${TABLEKIT_SERVICE_DIR}/conffiles)
# Scripts 0755, the other control files 0644, as dpkg-deb expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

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

# cpack -G DEB (from the build tree) writes tablekit-tools_<version>_<arch>.deb,
# tablekit-server_<version>_<arch>.deb and libtablekit-dev_<version>_<arch>.deb.
set(CPACK_PACKAGE_NAME tablekit)
set(CPACK_PACKAGE_VENDOR "tablekit developers")
set(CPACK_PACKAGE_CONTACT ${TABLEKIT_MAINTAINER})
# Each package's first description line is its own synopsis; an empty summary
# keeps CPack from putting the project's in front of it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Runtime Server Development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
 "command-line clients for a key/value table server
fetch_datum reads one cell of a table and prints its value, store_datum
writes one value into a cell and bump_datum adds one to the integer in a
cell, optionally inside a server-side transaction. The server is in
tablekit-server.")

set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
 "key/value table server for the tablekit line protocol, as a service
table_server serves named tables of string cells to the tablekit clients
over a line protocol, with transactions. It keeps its tables in an SQLite
file or in PostgreSQL, shared with other servers. The package runs it as
the systemd service tablekit-server, as the user tablekit, on the loopback
interface, with its tables in /var/lib/tablekit and its options in
/etc/default/tablekit-server; the template tablekit-server@.service runs
more servers on one machine.")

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
# table_server alone loads the stores' libraries too, SQLite for its file store
# (-d FILE; 3.24 is the first release with the upserts the store writes) and
# libpq for PostgreSQL (-d postgresql://...), libsystemd for sd_notify and
# libmicrohttpd for its metrics (-M); its
# postinst needs adduser. The headers of libtablekit-dev include the C
# library's (the C++ compiler brings its own).
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libc6-dev | libc-dev")
find_program(TABLEKIT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TABLEKIT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_SERVER_PACKAGE_SHLIBDEPS ON)
else()
  set(runtime_depends "libc6 (>= 2.34)")
  if(NOT TABLEKIT_STATIC_CXX_RUNTIME)
    string(APPEND runtime_depends ", libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
  endif()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${runtime_depends}")
  string(APPEND CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS
    ", ${runtime_depends}, libsqlite3-0 (>= 3.24.0), libpq5, libsystemd0, libmicrohttpd12")
endif()

include(CPack)
