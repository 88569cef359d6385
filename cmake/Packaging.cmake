# Install rules and the Debian package of the client.
#
#   cmake --install build/release --prefix /usr/local
#   (cd build/release && cpack -G DEB)
#
# Only the executable and its manual page are installed: the libraries below
# internal/ are static and private to the build.

include(GNUInstallDirs)

install(TARGETS client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/client.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME "vornel-client")
set(CPACK_PACKAGE_VENDOR "Vornel")
set(CPACK_PACKAGE_CONTACT "Vornel maintainers <maintainers@users.noreply.invalid>")
# doc/client.1 names this version in its title line; scripts/check-package
# holds the two together.
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "forward standard input to a TCP server, unencrypted")
# Kept to short lines: the package tools show the description as it is.
set(CPACK_PACKAGE_DESCRIPTION [[
client connects to a TCP server given by an IPv4 address and a port and
sends it every byte of its standard input, unframed and unencrypted, until
the input ends. It runs only when the user acknowledges the plain transport
with --enc none. A local demo mode shows what a forwarder delivers.]])
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The package's dependencies come from the libraries the executable really
# links (libc and libutf8proc; the C++ runtime is linked statically), as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# A source package must not pick up build trees or the repository itself.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/\\\\.cache/")

include(CPack)
