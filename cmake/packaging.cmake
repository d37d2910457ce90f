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
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrel-proxy RENAME copyright)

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
