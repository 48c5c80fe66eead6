# The Debian packages, one per install component, written by CPack's DEB
# generator: `make deb` (scripts/build-deb) configures a build with the prefix
# /usr for them and runs cpack. Dependencies on system libraries come from
# dpkg-shlibdeps (libpugixml1v5, libstdc++6, ...); those between the four
# packages are exact versions.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME natwick)
set(CPACK_PACKAGE_VENDOR "The natwick authors")
set(NATWICK_PACKAGE_MAINTAINER "The natwick authors <authors@natwick.invalid>" CACHE STRING
    "The Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${NATWICK_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

# Install with DESTDIR into the package tree and CMAKE_INSTALL_PREFIX as
# configured, so that the install-time paths (natwick.pc, the unit) are those
# of the installed system, and /etc stays /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${NATWICK_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds the libraries of libnatwick0 that the other
# packages link with (their own dependency on it is set below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "NAT type detection library\n natwick learns which kind of NAT or firewall stands between this host and\n the public network, and which public IP address its UDP traffic carries,\n by testing against a natwick-server on two addresses.\n .\n This package holds the shared libraries: libnatwick and its runtime library.")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "NAT type detection library - development files\n natwick learns which kind of NAT or firewall stands between this host and\n the public network, and which public IP address its UDP traffic carries.\n .\n This package holds the C headers, the CMake package (find_package(natwick),\n target natwick::natwick) and the pkg-config file natwick.pc.")
set(CPACK_COMPONENT_CLI_DESCRIPTION
    "NAT type detection client\n natwick runs one NAT type detection against a natwick-server and prints the\n kind of NAT or firewall between this host and the server, and the public IP\n address that the server sees, as text or as JSON.")
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "NAT type detection server\n natwick-server answers the tests of natwick clients on two IP addresses and\n two ports. Its systemd unit natwick-server.service is installed but neither\n enabled nor started; its addresses are set in /etc/default/natwick-server.")

set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_CLI_DEPENDS runtime)
set(CPACK_COMPONENT_SERVER_DEPENDS runtime)

foreach(component IN LISTS NATWICK_COMPONENTS)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${NATWICK_PACKAGE_${component}})
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# A shlibs file for the packages with shared libraries (libnatwick0), so
# that packages built against them depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The settings file is a conffile: kept on upgrade and removal, deleted by purge.
# The maintainer scripts tell a running systemd about the unit and stop the
# server before it goes; they neither enable nor start it.
configure_file(deb/conffiles.in ${CMAKE_CURRENT_BINARY_DIR}/deb/conffiles @ONLY)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/deb/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/deb/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/deb/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/deb/postrm)

include(CPack)
