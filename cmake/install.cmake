# Installs the bundle as it is laid out in the build tree, the command on the PATH, a desktop
# entry with its icon and the manual page; CPack turns the same into a Debian package.
include(GNUInstallDirs)

set(HALVORINE_BUNDLE_INSTALL_DIR "/opt/HalvorineHelper.app" CACHE PATH "Where the application bundle is installed")
set(HALVORINE_CLIENT_INSTALL_DIR "/opt/HalvorineClient.app" CACHE PATH "Where the reference client's bundle is installed")

set(bundle "${HALVORINE_BUNDLE_INSTALL_DIR}/Contents")
install(FILES "${HALVORINE_BUNDLE_DIR}/Contents/Info.plist" DESTINATION "${bundle}" COMPONENT helper)
install(TARGETS halvorine-helper RUNTIME DESTINATION "${bundle}/MacOS" COMPONENT helper)
install(TARGETS launchctl RUNTIME DESTINATION "${bundle}/Helpers" COMPONENT helper)
install(TARGETS halvorine-window LIBRARY DESTINATION "${bundle}/PlugIns" COMPONENT helper)
install(FILES "${HALVORINE_BUNDLE_DIR}/Contents/Library/LaunchAgents/lab.orvik.halvorine.helper.agent.plist"
  DESTINATION "${bundle}/Library/LaunchAgents" COMPONENT helper)
install(FILES "${HALVORINE_BUNDLE_DIR}/Contents/Resources/halvorine-helper.png"
  DESTINATION "${bundle}/Resources" COMPONENT helper)

# The command links into the bundle, so the program still finds its bundle from its real path.
set(staging "${CMAKE_BINARY_DIR}/install-staging")
file(MAKE_DIRECTORY "${staging}")
file(CREATE_LINK "${bundle}/MacOS/halvorine-helper" "${staging}/halvorine-helper" SYMBOLIC)
install(FILES "${staging}/halvorine-helper" DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT helper)

install(FILES "${CMAKE_SOURCE_DIR}/packaging/halvorine-helper.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT helper)
install(FILES "${CMAKE_BINARY_DIR}/install-staging/halvorine-helper-512.png"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps" RENAME halvorine-helper.png COMPONENT helper)

configure_file("${CMAKE_SOURCE_DIR}/packaging/halvorine-helper.1" "${staging}/halvorine-helper.1" @ONLY)
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT "${staging}/halvorine-helper.1.gz"
  COMMAND "${GZIP}" -9 -n -c "${staging}/halvorine-helper.1" > "${staging}/halvorine-helper.1.gz"
  DEPENDS "${staging}/halvorine-helper.1" "${CMAKE_SOURCE_DIR}/packaging/halvorine-helper.1")
add_custom_target(manual-page ALL DEPENDS "${staging}/halvorine-helper.1.gz")
install(FILES "${staging}/halvorine-helper.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT helper)

# The reference client, so that an installed agent can be asked from the command line. Installed
# root-owned, its bundle carries a signature only the administrator can make.
get_target_property(client_bundle halvorine-client HALVORINE_CLIENT_BUNDLE_DIR)
install(FILES "${client_bundle}/Contents/Info.plist" DESTINATION "${HALVORINE_CLIENT_INSTALL_DIR}/Contents" COMPONENT helper)
install(FILES "${client_bundle}/Contents/_CodeSignature/identity.plist"
  DESTINATION "${HALVORINE_CLIENT_INSTALL_DIR}/Contents/_CodeSignature" COMPONENT helper)
install(TARGETS halvorine-client RUNTIME DESTINATION "${HALVORINE_CLIENT_INSTALL_DIR}/Contents/MacOS" COMPONENT helper)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "halvorine-helper")
set(CPACK_PACKAGE_VENDOR "Orvik Lab")
set(CPACK_PACKAGE_VERSION "${HALVORINE_SHORT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "companion agent of the Halvorine network utility")
set(CPACK_PACKAGE_DESCRIPTION "Reads the firewall, disk-encryption, update and integrity settings, the programs
listening on TCP and the MAC addresses of local neighbours, and answers the Halvorine network
utility over a local socket with one JSON document per request. Only reads. Includes a small
window to turn the agent on or off and a reference command-line client.")
# A system package: the command in /usr/bin whatever prefix a local install uses.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGE_FILE_NAME "halvorine-helper_${HALVORINE_SHORT_VERSION}-${HALVORINE_BUILD_VERSION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${HALVORINE_BUILD_VERSION}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Halvorine Helper maintainers <helper@orvik.lab>")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://orvik.lab/halvorine")
# Library dependencies come from the binaries themselves; the programs it runs are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "net-tools, systemd, qt6-qpa-plugins")
set(CPACK_STRIP_FILES ON)
include(CPack)
