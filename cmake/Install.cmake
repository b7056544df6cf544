# Installation and the Debian package.
#
# Layout, below the install prefix: the daemon in sbin, the manual in share/man/man8, the
# systemd unit in lib/systemd/system. The configuration and the logrotate snippet go below
# ZELVAN_SYSCONFDIR, which is /etc whatever the prefix: the daemon and logrotate read them from
# there. Staged installs use DESTDIR, which applies to /etc too:
#   DESTDIR=/tmp/stage cmake --install build --prefix /usr
# The package is made with the prefix /usr:
#   cpack --config build/CPackConfig.cmake -G DEB
include(GNUInstallDirs)

set(ZELVAN_SYSCONFDIR "/etc" CACHE PATH
    "Where the configuration and the logrotate snippet are installed (absolute, or relative to the prefix)")
set(ZELVAN_SYSTEMD_UNITDIR "lib/systemd/system" CACHE PATH
    "Where the systemd unit is installed (absolute, or relative to the prefix)")
# The person or team who builds and ships the package, with a mail address that reaches them:
# "Name <address>". Without it the package names the builder's git identity, when there is one.
set(ZELVAN_PACKAGE_MAINTAINER "" CACHE STRING "Maintainer field of the Debian package: \"Name <address>\"")
if(ZELVAN_PACKAGE_MAINTAINER STREQUAL "")
  find_program(GIT_EXECUTABLE git)
  if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} config user.name WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE builderName OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} config user.email WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE builderMail OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(builderName AND builderMail)
    set(PACKAGE_MAINTAINER "${builderName} <${builderMail}>")
  else()
    set(PACKAGE_MAINTAINER "the zelvanproxy authors <zelvanproxy@example.org>")
    message(WARNING "The package's maintainer is a placeholder: set -DZELVAN_PACKAGE_MAINTAINER=\"Name <address>\"")
  endif()
else()
  set(PACKAGE_MAINTAINER "${ZELVAN_PACKAGE_MAINTAINER}")
endif()

install(TARGETS zelvanproxy RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# Readable by root alone (and its group): the file may hold the HTTP proxy's password.
install(FILES ${PROJECT_SOURCE_DIR}/etc/proxy.conf DESTINATION ${ZELVAN_SYSCONFDIR}/zelvan
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/logrotate DESTINATION ${ZELVAN_SYSCONFDIR}/logrotate.d
        RENAME zelvanproxy)
# The daemon's system user, created by the package's postinst (and by systemd at boot).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/sysusers.conf DESTINATION lib/sysusers.d
        RENAME zelvanproxy.conf)

# Every Debian package carries its copyright file (the MIT licence of LICENSE, under its Debian
# name Expat) and its changelog.
set(ZELVAN_PACKAGE_MAINTAINER "${PACKAGE_MAINTAINER}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelvanproxy
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# What lintian reports and the package means, each with its reason (README, "The package").
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME zelvanproxy PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Debian wants manual pages compressed; man reads both forms.
find_program(GZIP_EXECUTABLE gzip)
set(MANUAL_SOURCE ${PROJECT_SOURCE_DIR}/doc/zelvanproxy.8)
if(GZIP_EXECUTABLE)
  set(MANUAL_FILE ${CMAKE_BINARY_DIR}/doc/zelvanproxy.8.gz)
  add_custom_command(OUTPUT ${MANUAL_FILE}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
                     COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${MANUAL_SOURCE} > ${MANUAL_FILE}
                     DEPENDS ${MANUAL_SOURCE} VERBATIM)
  add_custom_target(zelvanproxy_manual ALL DEPENDS ${MANUAL_FILE})
else()
  set(MANUAL_FILE ${MANUAL_SOURCE})
endif()
install(FILES ${MANUAL_FILE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# A version without a Debian revision makes a native package, whose changelog is changelog.gz.
if(ZELVAN_DEMO_CA)
  set(CHANGELOG_VERSION ${PROJECT_VERSION}~demo)
else()
  set(CHANGELOG_VERSION ${PROJECT_VERSION})
endif()
set(CPACK_PACKAGE_VERSION ${CHANGELOG_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
if(GZIP_EXECUTABLE)
  set(CHANGELOG_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(OUTPUT ${CHANGELOG_FILE}
                     COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${CHANGELOG_FILE}
                     DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
  add_custom_target(zelvanproxy_changelog ALL DEPENDS ${CHANGELOG_FILE})
  install(FILES ${CHANGELOG_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelvanproxy
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# The unit names the packaged paths (/usr/sbin, /etc/zelvan); an install elsewhere rewrites
# them. The prefix is only known at install time (cpack and --prefix change it), hence CODE.
# The template unit zelvanproxy@.service is the same unit for one of several instances:
# zelvanproxy@edge.service reads /etc/zelvan/edge.conf.
set(UNIT_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/zelvanproxy.service)
install(CODE "
  set(sbin \"${CMAKE_INSTALL_SBINDIR}\")
  set(etc \"${ZELVAN_SYSCONFDIR}\")
  set(unitdir \"${ZELVAN_SYSTEMD_UNITDIR}\")
  foreach(dir sbin etc unitdir)
    if(NOT IS_ABSOLUTE \"\${\${dir}}\")
      set(\${dir} \"\${CMAKE_INSTALL_PREFIX}/\${\${dir}}\")
    endif()
  endforeach()
  # One staging folder per destination: installs into different roots may run at once.
  string(MD5 destination \"\$ENV{DESTDIR}\${unitdir}\")
  set(staged \"${CMAKE_BINARY_DIR}/packaging/unit-\${destination}\")
  file(READ \"${UNIT_TEMPLATE}\" unit)
  string(REPLACE \"/usr/sbin/zelvanproxy\" \"\${sbin}/zelvanproxy\" unit \"\${unit}\")
  string(REPLACE \"/etc/zelvan/\" \"\${etc}/zelvan/\" unit \"\${unit}\")
  file(WRITE \"\${staged}/zelvanproxy.service\" \"\${unit}\")
  string(REPLACE \"/zelvan/proxy.conf\" \"/zelvan/%i.conf\" instance \"\${unit}\")
  string(REPLACE \"Description=Zelvan remote support proxy\" \"Description=Zelvan remote support proxy %i\"
         instance \"\${instance}\")
  file(WRITE \"\${staged}/zelvanproxy@.service\" \"\${instance}\")
  file(INSTALL DESTINATION \"\${unitdir}\" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"\${staged}/zelvanproxy.service\" \"\${staged}/zelvanproxy@.service\"
             \"${PROJECT_SOURCE_DIR}/packaging/zelvanproxy.socket\")
")

# Debian package.
if(IS_ABSOLUTE "${ZELVAN_SYSCONFDIR}")
  set(PACKAGE_SYSCONFDIR "${ZELVAN_SYSCONFDIR}")
else()
  set(PACKAGE_SYSCONFDIR "/usr/${ZELVAN_SYSCONFDIR}")
endif()
# dpkg keeps an operator's edits of these across upgrades.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/deb/conffiles
     "${PACKAGE_SYSCONFDIR}/zelvan/proxy.conf\n${PACKAGE_SYSCONFDIR}/logrotate.d/zelvanproxy\n")
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/${script} ${CMAKE_BINARY_DIR}/packaging/deb/${script}
                 COPYONLY)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvanproxy)
# A demo build's package says so in its version too ("~" sorts it before the real release), as
# set above for the changelog.
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay plain TCP clients to one TLS support target")
set(PACKAGE_DESCRIPTION
    "A small single-threaded daemon that accepts plain TCP clients and relays each\n"
    "of them to one remote support target over TLS, directly or through an HTTP\n"
    "CONNECT proxy. The target is verified against a CA certificate built into\n"
    "the program. Every connection is logged, can start an external logger\n"
    "program, and is counted in a report on an optional status port.")
if(ZELVAN_DEMO_CA)
  list(APPEND PACKAGE_DESCRIPTION
       "\n.\nDEMO BUILD: its built-in CA was generated in the build tree, whose key can\n"
       "sign any target. For trials only, never deploy it.")
endif()
# Text only: a semicolon would split the CMake list. The summary becomes the first line.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION ${PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
find_program(DPKG_SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_EXECUTABLE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libssl3 (>= 3.0.0), libstdc++6 (>= 11)")
endif()
# postinst creates the daemon's user with systemd-sysusers and sets owners with systemd-tmpfiles
# (both read the users of the root they work on), postrm purges the user with userdel.
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", systemd-sysusers, systemd-tmpfiles, passwd")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd-sysusers, systemd-tmpfiles, passwd")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/deb/conffiles
    ${CMAKE_BINARY_DIR}/packaging/deb/postinst
    ${CMAKE_BINARY_DIR}/packaging/deb/prerm
    ${CMAKE_BINARY_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/out/")
include(CPack)

if(PROXY_TESTS)
  # A check that needs a missing tool exits with 77 and says which tool.
  set(PACKAGING_TESTS ${PROJECT_SOURCE_DIR}/tests/packaging)
  add_test(NAME packaging.manual
           COMMAND ${PACKAGING_TESTS}/check-manual.sh ${MANUAL_SOURCE} $<TARGET_FILE:zelvanproxy>
                   ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/etc/proxy.conf)
  add_test(NAME packaging.logrotate
           COMMAND ${PACKAGING_TESTS}/check-logrotate.sh ${PROJECT_SOURCE_DIR}/packaging/logrotate
                   $<TARGET_FILE:zelvanproxy>)
  add_test(NAME packaging.unit
           COMMAND ${PACKAGING_TESTS}/check-unit.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR})
  add_test(NAME packaging.unit-sandbox
           COMMAND ${PACKAGING_TESTS}/check-unit-sandbox.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR})
  add_test(NAME packaging.deb
           COMMAND ${PACKAGING_TESTS}/check-deb.sh ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR} ${CPACK_PACKAGE_VERSION})
  set_tests_properties(packaging.manual packaging.logrotate packaging.unit packaging.unit-sandbox packaging.deb
                       PROPERTIES LABELS packaging SKIP_RETURN_CODE 77 TIMEOUT 180)
  # These install the build tree, and cpack rebuilds it first: one at a time.
  set_tests_properties(packaging.unit packaging.unit-sandbox packaging.deb PROPERTIES RESOURCE_LOCK build-tree-install)
endif()
