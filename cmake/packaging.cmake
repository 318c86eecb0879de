# The Debian package: the executable, the systemd unit, the man page and the
# shell completions (both generated from the command table by tunlab-docgen),
# the copyright and changelog files and the maintainer scripts.
# scripts/package builds what it needs and runs cpack in the build directory.

add_subdirectory(packaging/docgen)

set(TUNLAB_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
set(TUNLAB_DOCS ${CMAKE_BINARY_DIR}/packaging)
# Reproducible when SOURCE_DATE_EPOCH is set, the build time otherwise.
string(TIMESTAMP TUNLAB_MAN_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP TUNLAB_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(CPACK_PACKAGE_NAME tunlab-service)
set(CPACK_PACKAGE_VERSION ${TUNLAB_BUILD_VERSION})
set(CPACK_PACKAGE_CONTACT "tunlab-service maintainers <maintainers@tunlab.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "daemon that keeps the tunnels of a hosted reverse-proxy service running")
set(CPACK_PACKAGE_DESCRIPTION
    "tunlab-service logs in to the tunnel service with the user's access key and\n"
    "keeps every enabled tunnel running by supervising one frpc process per\n"
    "tunnel. It is controlled over a local gRPC socket, a Web UI and remote\n"
    "management, and ships a systemd unit that runs it as the user tunlab.")
list(JOIN CPACK_PACKAGE_DESCRIPTION "" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_GENERATOR DEB)
# The unit goes to /lib/systemd/system, outside the /usr prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${TUNLAB_BUILD_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.tunlab.example/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
if(CMAKE_CROSSCOMPILING)
  # cpack would name the host's architecture (dpkg --print-architecture), and
  # dpkg-shlibdeps knows only libraries installed with dpkg, not those of the
  # sysroot a cross build links: scripts/cross-build works the library
  # dependencies out from the sysroot's packages and passes the whole Depends
  # line to cpack (-D CPACK_DEBIAN_PACKAGE_DEPENDS=...).
  if(NOT TUNLAB_DEB_ARCHITECTURE)
    message(FATAL_ERROR "a cross build's toolchain file sets TUNLAB_DEB_ARCHITECTURE")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TUNLAB_DEB_ARCHITECTURE})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TUNLAB_PACKAGING}/debian/postinst ${TUNLAB_PACKAGING}/debian/prerm ${TUNLAB_PACKAGING}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

configure_file(${TUNLAB_PACKAGING}/debian/changelog.in ${TUNLAB_DOCS}/changelog.Debian @ONLY)

# gzip -n: no name or time stamp in the archive, as Debian wants.
add_custom_command(
  OUTPUT ${TUNLAB_DOCS}/tunlab-service.1.gz ${TUNLAB_DOCS}/tunlab-service.bash ${TUNLAB_DOCS}/_tunlab-service
         ${TUNLAB_DOCS}/changelog.Debian.gz
  COMMAND tunlab-docgen man ${TUNLAB_PACKAGING}/man/tunlab-service.1.in ${TUNLAB_BUILD_VERSION} ${TUNLAB_MAN_DATE}
          > ${TUNLAB_DOCS}/tunlab-service.1
  COMMAND gzip -9nf ${TUNLAB_DOCS}/tunlab-service.1
  COMMAND tunlab-docgen completion bash > ${TUNLAB_DOCS}/tunlab-service.bash
  COMMAND tunlab-docgen completion zsh > ${TUNLAB_DOCS}/_tunlab-service
  COMMAND gzip -9nkf ${TUNLAB_DOCS}/changelog.Debian
  DEPENDS tunlab-docgen ${TUNLAB_PACKAGING}/man/tunlab-service.1.in ${TUNLAB_DOCS}/changelog.Debian
  COMMENT "Generating the man page and shell completions"
  VERBATIM)
add_custom_target(package_docs ALL
  DEPENDS ${TUNLAB_DOCS}/tunlab-service.1.gz ${TUNLAB_DOCS}/tunlab-service.bash ${TUNLAB_DOCS}/_tunlab-service
          ${TUNLAB_DOCS}/changelog.Debian.gz)

install(TARGETS tunlab-service RUNTIME DESTINATION bin)
install(FILES ${TUNLAB_PACKAGING}/systemd/tunlab-service.service DESTINATION /lib/systemd/system)
install(FILES ${TUNLAB_DOCS}/tunlab-service.1.gz DESTINATION share/man/man1)
install(FILES ${TUNLAB_DOCS}/tunlab-service.bash DESTINATION share/bash-completion/completions
        RENAME tunlab-service)
install(FILES ${TUNLAB_DOCS}/_tunlab-service DESTINATION share/zsh/vendor-completions)
install(FILES ${TUNLAB_PACKAGING}/debian/copyright ${TUNLAB_DOCS}/changelog.Debian.gz
        DESTINATION share/doc/tunlab-service)
if(TUNLAB_STATIC_DEPS)
  install(FILES ${TUNLAB_PACKAGING}/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME tunlab-service)
endif()

include(CPack)
