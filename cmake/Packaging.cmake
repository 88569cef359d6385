# Install rules and the Debian package of the client.
#
#   cmake --install build/client --prefix ~/.local
#   (cd build/client && cpack -G DEB)
#
# The package is reproducible: its time stamps are SOURCE_DATE_EPOCH, by
# default the last commit's date (cmake/debian/source-date.cmake).
#
# Installed: the executable, its manual page, its bash completion, and the
# licence and changelog in the form Debian asks for. The libraries below
# internal/ are static and private to the build.

include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME "vornel-client")
set(CPACK_PACKAGE_VENDOR "The vornel-client authors")
set(CPACK_PACKAGE_CONTACT "The vornel-client authors <vornel-client@users.noreply.invalid>")
# project(VERSION) is the one place the version is written: the package, the
# manual page's title line and the changelog take it from there.
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")

set(docdir "${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME}")
set(gendir "${PROJECT_BINARY_DIR}/packaging")

# The copyright file in Debian's machine-readable form, with the licence text
# and holder read from LICENSE so that the two never differ.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${licence}")
set(VORNEL_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${licence}" "Permission is hereby granted" start)
string(SUBSTRING "${licence}" ${start} -1 VORNEL_LICENCE_TEXT)
string(STRIP "${VORNEL_LICENCE_TEXT}" VORNEL_LICENCE_TEXT)
string(REPLACE "\n\n" "\n.\n" VORNEL_LICENCE_TEXT "${VORNEL_LICENCE_TEXT}")
string(REPLACE "\n" "\n " VORNEL_LICENCE_TEXT " ${VORNEL_LICENCE_TEXT}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")

configure_file(cmake/debian/copyright.in "${gendir}/copyright" @ONLY)
configure_file(cmake/debian/changelog.in "${gendir}/changelog" @ONLY)
configure_file(doc/client.1.in "${gendir}/client.1" @ONLY)

# Compressed as Debian wants them: best compression, no name or time stamp in
# the header, so that the same text always gives the same bytes.
set(compressed "")
foreach(name changelog client.1)
  add_custom_command(OUTPUT "${gendir}/${name}.gz"
    COMMAND gzip -9n -f -k "${gendir}/${name}"
    DEPENDS "${gendir}/${name}"
    COMMENT "Compressing ${name}")
  list(APPEND compressed "${gendir}/${name}.gz")
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})

install(TARGETS client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${gendir}/client.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES cmd/client/completion.bash RENAME client
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES "${gendir}/copyright" "${gendir}/changelog.gz" DESTINATION ${docdir})

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "forward standard input to a TCP server, unencrypted")
# Kept to short lines: the package tools show the description as it is.
set(CPACK_PACKAGE_DESCRIPTION [[
The command client connects to a TCP server given by an IPv4 address and
a port and sends it every byte of its standard input, unframed and
unencrypted, until the input ends. It runs only when the user acknowledges
the plain transport with --enc none. A local demo mode shows what a
forwarder delivers.]])
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_VORNEL_OBJCOPY "${CMAKE_OBJCOPY}")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/debian/strip.cmake")
set(CPACK_VORNEL_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/debian/source-date.cmake")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The package's dependencies come from the libraries the executable really
# links (the C library, the C++ runtime, libutf8proc), as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# A source package must not pick up build trees or the repository itself.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/\\\\.cache/")

include(CPack)
