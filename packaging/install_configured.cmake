# The install-time half of natwick_install_configured (CMakeLists.txt beside
# this file): writes natwick_template with the directories of the prefix that
# is being installed into, and installs it as natwick_name. Run by the install
# script, where CMAKE_INSTALL_PREFIX is that prefix (DESTDIR, if set, is
# prepended by file(INSTALL) as for every other file).
cmake_policy(VERSION 3.25)

string(REGEX REPLACE "(.)/+$" "\\1" NATWICK_PREFIX "${CMAKE_INSTALL_PREFIX}")

# Relative directories lie under the prefix; absolute ones stay as they are.
# NATWICK_PC_LIBDIR and NATWICK_PC_INCLUDEDIR say the same in pkg-config's
# terms, relative to its ${prefix}.
foreach(kind IN ITEMS bindir sbindir libdir includedir)
  string(TOUPPER ${kind} upper)
  if(IS_ABSOLUTE "${natwick_${kind}}")
    set(NATWICK_${upper} "${natwick_${kind}}")
    set(NATWICK_PC_${upper} "${natwick_${kind}}")
  else()
    set(NATWICK_${upper} "${NATWICK_PREFIX}/${natwick_${kind}}")
    set(NATWICK_PC_${upper} "\${prefix}/${natwick_${kind}}")
  endif()
endforeach()

# The configuration directory, by GNUInstallDirs' rule: /etc for the prefixes
# / and /usr, /etc/opt/X for /opt/X, PREFIX/etc otherwise.
if(IS_ABSOLUTE "${natwick_sysconfdir}")
  set(NATWICK_SYSCONFDIR "${natwick_sysconfdir}")
elseif(NATWICK_PREFIX MATCHES "^/(usr)?$" AND natwick_sysconfdir STREQUAL "etc")
  set(NATWICK_SYSCONFDIR /etc)
elseif(NATWICK_PREFIX MATCHES "^/opt/" AND natwick_sysconfdir STREQUAL "etc")
  set(NATWICK_SYSCONFDIR "/etc${NATWICK_PREFIX}")
else()
  set(NATWICK_SYSCONFDIR "${NATWICK_PREFIX}/${natwick_sysconfdir}")
endif()

string(CONFIGURE "${natwick_destination}" destination @ONLY)
if(NOT IS_ABSOLUTE "${destination}")
  set(destination "${NATWICK_PREFIX}/${destination}")
endif()

# One staging directory per destination tree, so that installs into two
# prefixes never share a written file.
string(MD5 tree "$ENV{DESTDIR}|${NATWICK_PREFIX}")
set(written "${natwick_stage}/${tree}/${natwick_name}")
configure_file("${natwick_template}" "${written}" @ONLY)
file(INSTALL "${written}" DESTINATION "${destination}")
