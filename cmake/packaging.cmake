# Installs the program, its man page and its license, and describes the Debian
# package that `cpack -G DEB` makes of the Linux build (scripts/release.sh).
include(GNUInstallDirs)

install(TARGETS kestrel-proxy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian installs man pages compressed, without a time stamp in the gzip header.
set(man_page ${PROJECT_BINARY_DIR}/man/kestrel-proxy.1)
configure_file(${PROJECT_SOURCE_DIR}/docs/kestrel-proxy.1 ${man_page} @ONLY)
add_custom_command(
  OUTPUT ${man_page}.gz
  COMMAND gzip -9 -n -k -f ${man_page}
  DEPENDS ${man_page}
  VERBATIM)
add_custom_target(kestrel_man_page ALL DEPENDS ${man_page}.gz)
install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The copyright file in Debian's machine-readable form: ours refers to the
# system's copy of the Apache License; lwIP, compiled into the executable,
# asks for its notice in binary distributions.
file(READ ${LWIP_SOURCE_DIR}/COPYING lwip_license)
string(STRIP "${lwip_license}" lwip_license)
string(REGEX REPLACE "\n\n" "\n.\n" lwip_license "${lwip_license}")
string(REPLACE "\n" "\n " lwip_license "${lwip_license}")
set(copyright ${PROJECT_BINARY_DIR}/package-doc/copyright)
file(WRITE ${copyright}.new "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: kestrel-proxy

Files: *
Copyright: 2026 kestrel-proxy developers
License: Apache-2.0
 On Debian systems, the full text of the Apache License, Version 2.0 is in
 /usr/share/common-licenses/Apache-2.0.

Files: lwip/*
Copyright: 2001, 2002 Swedish Institute of Computer Science
License: BSD-3-Clause
 ${lwip_license}
")
configure_file(${copyright}.new ${copyright} COPYONLY)
install(FILES ${copyright} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrel-proxy)
install(FILES ${PROJECT_SOURCE_DIR}/docs/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME kestrel-proxy)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel-proxy)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kestrel-proxy developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "SOCKS5 proxy into the private network behind an SSL VPN gateway")
set(CPACK_PACKAGE_DESCRIPTION
    "kestrel-proxy logs in to an SSL VPN gateway's web portal, opens a TLS tunnel\n"
    "carrying IPv4 packets, runs a user-space TCP/IP stack on the address the\n"
    "gateway assigns and serves a local SOCKS5 proxy whose connections and name\n"
    "lookups go through the tunnel. It needs no virtual network adapter and no root.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
