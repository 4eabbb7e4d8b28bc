# Install layout, the exported CMake package, the pkg-config file, the manual
# pages and the Debian packages. Included from the top CMakeLists after every
# target is defined.
#
# Two components, after Debian's own split for client tools:
#   Runtime     the four programs and their manual pages  -> tablekit-tools
#   Development headers, static library, CMake and pkg-config files -> libtablekit-dev
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TABLEKIT_PROGRAM_NAMES fetch_datum store_datum bump_datum table_server)
set(TABLEKIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tablekit)

# A program whose target is not defined in this tree is simply not installed.
foreach(program IN LISTS TABLEKIT_PROGRAM_NAMES)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  endif()
endforeach()

# Debian installs manual pages compressed with gzip -9n (-n keeps the output
# reproducible); man reads them either way.
find_program(TABLEKIT_GZIP gzip REQUIRED)
set(compressed_pages "")
foreach(program IN LISTS TABLEKIT_PROGRAM_NAMES)
  set(page ${PROJECT_SOURCE_DIR}/man/${program}.1)
  set(compressed ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E copy ${page} ${PROJECT_BINARY_DIR}/man/${program}.1
    COMMAND ${TABLEKIT_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/${program}.1
    DEPENDS ${page}
    COMMENT "Compressing manual page ${program}.1"
    VERBATIM)
  list(APPEND compressed_pages ${compressed})
endforeach()
add_custom_target(tablekit_man_pages ALL DEPENDS ${compressed_pages})
install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)

install(TARGETS tablekit EXPORT tablekitTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tablekit COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tablekit)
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
set(CPACK_PACKAGE_CONTACT "tablekit developers <tablekit@localhost>")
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

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tablekit-tools)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
 "command-line clients and a stand-in server for a key/value table server
fetch_datum reads one cell of a table and prints its value, store_datum
writes one value into a cell and bump_datum adds one to the integer in a
cell, optionally inside a server-side transaction. table_server is a small
in-memory server for the same line protocol, listening on the loopback
interface by default.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtablekit-dev)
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
find_program(TABLEKIT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TABLEKIT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
elseif(TABLEKIT_STATIC_CXX_RUNTIME)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34)")
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
endif()

include(CPack)
