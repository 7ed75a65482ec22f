# Installation layout and the Debian package.
#
#   cmake --install <build>        binary, documentation, settings and the unit
#   cd <build> && cpack -G DEB     tarnwick_<version>_<arch>.deb
#
# The program reads config.json from its working directory, so the service
# unit points WorkingDirectory at the settings folder. For the prefix /usr
# (the Debian package) that folder is /etc/tarnwick and the unit goes to
# /lib/systemd/system, as Debian 12 lays them out; under any other prefix both
# stay inside it (<prefix>/etc/tarnwick, <prefix>/lib/systemd/system, which
# systemd also searches for /usr/local), and the unit's paths are rewritten to
# match when it is installed.

include(GNUInstallDirs)

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md resources/manual.html sample/config.json sample/torrc
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES sample/onionbalance/config.yaml sample/onionbalance/torrc
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/onionbalance)
# The notices of the works the program embeds, in Debian's machine-readable
# form (/usr/share/doc/<package>/copyright).
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog and the manual page are installed compressed, as Debian's
# policy asks: gzip -9n, so that the archive holds no name or time stamp.
find_program(TW_GZIP gzip)
if(TW_GZIP)
  install(CODE "set(tw_gzip \"${TW_GZIP}\")
set(tw_compressed_sources \"${PROJECT_SOURCE_DIR}/packaging/changelog;${PROJECT_SOURCE_DIR}/packaging/tarnwick.1\")
set(tw_compressed_dir \"${PROJECT_BINARY_DIR}/install-staging\")")
  install(CODE [[
file(MAKE_DIRECTORY "${tw_compressed_dir}")
foreach(tw_source IN LISTS tw_compressed_sources)
  get_filename_component(tw_name "${tw_source}" NAME)
  execute_process(COMMAND "${tw_gzip}" -9 -n -c "${tw_source}"
                  OUTPUT_FILE "${tw_compressed_dir}/${tw_name}.gz" RESULT_VARIABLE tw_status)
  if(NOT tw_status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${tw_source}: ${tw_status}")
  endif()
endforeach()
]])
  install(FILES ${PROJECT_BINARY_DIR}/install-staging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${PROJECT_BINARY_DIR}/install-staging/tarnwick.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES packaging/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES packaging/tarnwick.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The prefix is only known when installing (cmake --install --prefix, or
# CPack's /usr), so the paths of the unit and the settings are chosen then.
install(CODE "set(tw_unit_sources \"${PROJECT_SOURCE_DIR}/packaging/tarnwick.service;${PROJECT_SOURCE_DIR}/packaging/tarnwick.socket\")
set(tw_config_source \"${PROJECT_SOURCE_DIR}/packaging/config.json\")
set(tw_staging \"${PROJECT_BINARY_DIR}/install-staging\")
set(tw_bindir \"${CMAKE_INSTALL_BINDIR}\")
set(tw_docdir \"${CMAKE_INSTALL_DOCDIR}\")")
install(CODE [[
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(tw_unit_dir "/lib/systemd/system")
  set(tw_config_dir "/etc/tarnwick")
else()
  set(tw_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  set(tw_config_dir "${CMAKE_INSTALL_PREFIX}/etc/tarnwick")
endif()

file(MAKE_DIRECTORY "${tw_staging}")
foreach(tw_unit_source IN LISTS tw_unit_sources)
  get_filename_component(tw_unit_name "${tw_unit_source}" NAME)
  file(READ "${tw_unit_source}" tw_unit)
  string(REPLACE "WorkingDirectory=/etc/tarnwick" "WorkingDirectory=${tw_config_dir}"
         tw_unit "${tw_unit}")
  string(REPLACE "ExecStart=/usr/bin/tarnwick" "ExecStart=${CMAKE_INSTALL_PREFIX}/${tw_bindir}/tarnwick"
         tw_unit "${tw_unit}")
  string(REPLACE "file:///usr/share/doc/tarnwick/" "file://${CMAKE_INSTALL_PREFIX}/${tw_docdir}/"
         tw_unit "${tw_unit}")
  file(WRITE "${tw_staging}/${tw_unit_name}" "${tw_unit}")
  file(INSTALL DESTINATION "${tw_unit_dir}" TYPE FILE FILES "${tw_staging}/${tw_unit_name}")
endforeach()

# An edited config.json survives a reinstall; the package has dpkg's conffile
# handling for that instead.
if(EXISTS "$ENV{DESTDIR}${tw_config_dir}/config.json")
  message(STATUS "Keeping: $ENV{DESTDIR}${tw_config_dir}/config.json")
else()
  file(INSTALL DESTINATION "${tw_config_dir}" TYPE FILE FILES "${tw_config_source}")
endif()
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarnwick maintainers")
set(CPACK_PACKAGE_CONTACT "Tarnwick maintainers <maintainers@users.noreply.c-seed-80add188.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small static file server for onion services")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tarnwick publishes one folder over HTTP/1.1: a folder is answered with an
HTML directory listing, a file with its bytes. Its pages need no scripting,
and by default it listens on the loopback address only and hides file times
and its own version, which suits the back end of a Tor onion service.
It has no TLS, accepts no uploads and runs no scripts.
This package installs a sandboxed systemd service, tarnwick.service, that is
neither enabled nor started, and tarnwick.socket, which passes it a Unix
socket for Tor instead; its settings are in /etc/tarnwick/config.json.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps fills Depends from the binary's own needs (libc6, libgcc-s1,
# libstdc++6); it needs the dpkg-dev and file packages at packaging time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# media-types holds /etc/mime.types, which the server reads only with the
# setting standardHttp on.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tor, media-types")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Tests of the install layout, the package and the README. A package of a
# sanitizer build (the fuzzing build is one) would depend on the sanitizer
# runtimes, so those builds skip them; each test also skips the parts whose
# tools are missing.
if(TARNWICK_TESTS AND NOT TARNWICK_SANITIZE AND NOT TARNWICK_FUZZ)
  enable_testing()
  # The package tests run cpack on this build tree.
  tw_python_tests(packaging packaging
                  ENVIRONMENT TARNWICK_BUILD_DIR=${PROJECT_BINARY_DIR}
                  PROPERTIES RESOURCE_LOCK tarnwick_build_tree)
endif()
