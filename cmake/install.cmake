# Installs the bundles as they are laid out in the build tree, the commands on the PATH, a desktop
# entry with its icon, the manual pages and the documents; CPack turns the same into a Debian
# package.
include(GNUInstallDirs)

# Whatever the umask of the build: a bundle under /opt counts as signed only while nobody but
# root can change it. Files get their modes from install() itself; directories (CPack's own
# staging ones too) from these.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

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

# Named in the package and its changelog.
set(HALVORINE_PACKAGE_MAINTAINER "Orvik Lab <halvorine@orvik.lab>" CACHE STRING
  "The package's maintainer, as Name <address>")
if(NOT HALVORINE_PACKAGE_MAINTAINER MATCHES "^[^<>@\n]+ <[^<>@ \n]+@[^<>@ \n]+>$")
  message(FATAL_ERROR "HALVORINE_PACKAGE_MAINTAINER must be 'Name <address>', got '${HALVORINE_PACKAGE_MAINTAINER}'")
endif()

# Manual pages and the changelog are configured with this build's version and compressed as
# Debian wants them: gzip -9 without a name or time stamp, so that the same sources give the
# same package.
find_program(GZIP gzip REQUIRED)
set(compressed)
foreach(page IN ITEMS halvorine-helper.1 halvorine-client.1 changelog)
  configure_file("${CMAKE_SOURCE_DIR}/packaging/${page}" "${staging}/${page}" @ONLY)
  add_custom_command(OUTPUT "${staging}/${page}.gz"
    COMMAND "${GZIP}" -9 -n -c "${staging}/${page}" > "${staging}/${page}.gz"
    DEPENDS "${staging}/${page}" "${CMAKE_SOURCE_DIR}/packaging/${page}")
  list(APPEND compressed "${staging}/${page}.gz")
endforeach()
add_custom_target(package-documents ALL DEPENDS ${compressed})
install(FILES "${staging}/halvorine-helper.1.gz" "${staging}/halvorine-client.1.gz"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT helper)

# The reference client, so that an installed agent can be asked from the command line. Installed
# root-owned, its bundle carries a signature only the administrator can make.
get_target_property(client_bundle halvorine-client HALVORINE_CLIENT_BUNDLE_DIR)
install(FILES "${client_bundle}/Contents/Info.plist" DESTINATION "${HALVORINE_CLIENT_INSTALL_DIR}/Contents" COMPONENT helper)
install(FILES "${client_bundle}/Contents/_CodeSignature/identity.plist"
  DESTINATION "${HALVORINE_CLIENT_INSTALL_DIR}/Contents/_CodeSignature" COMPONENT helper)
install(TARGETS halvorine-client RUNTIME DESTINATION "${HALVORINE_CLIENT_INSTALL_DIR}/Contents/MacOS" COMPONENT helper)
# On the PATH as a link, like the helper: the agent knows a peer by /proc/PID/exe, which is the
# bundle's executable whichever name started it.
file(CREATE_LINK "${HALVORINE_CLIENT_INSTALL_DIR}/Contents/MacOS/halvorine-client" "${staging}/halvorine-client" SYMBOLIC)
install(FILES "${staging}/halvorine-client" DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT helper)

# What a user and a client author read, where Debian keeps a package's documents; the tree
# keeps the README's links working. The example is a document here, so not executable.
set(HALVORINE_DOC_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/doc/halvorine-helper")
install(FILES "${CMAKE_SOURCE_DIR}/README.md" "${CMAKE_SOURCE_DIR}/packaging/copyright"
  DESTINATION "${HALVORINE_DOC_INSTALL_DIR}" COMPONENT helper)
install(FILES "${staging}/changelog.gz" DESTINATION "${HALVORINE_DOC_INSTALL_DIR}" RENAME changelog.Debian.gz
  COMPONENT helper)
set(docs "${CMAKE_SOURCE_DIR}/docs")
install(FILES "${docs}/protocol.md" "${docs}/reply.md" "${docs}/reply.schema.json" "${docs}/reliability.md"
  DESTINATION "${HALVORINE_DOC_INSTALL_DIR}/docs" COMPONENT helper)
install(FILES "${docs}/examples/client.py" DESTINATION "${HALVORINE_DOC_INSTALL_DIR}/docs/examples"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT helper)

# Debian's checker is told which of its findings are deliberate, each with its reason.
set(HALVORINE_MAINTAINER_OVERRIDES "")
if(HALVORINE_PACKAGE_MAINTAINER STREQUAL "Orvik Lab <halvorine@orvik.lab>")
  set(HALVORINE_MAINTAINER_OVERRIDES [=[
# The default maintainer address is at the project's own domain, orvik.lab, whose top-level
# domain is missing from the list lintian checks hosts against. A build published under another
# address sets HALVORINE_PACKAGE_MAINTAINER, and these two lines are left out.
halvorine-helper: bogus-mail-host Maintainer halvorine@orvik.lab
halvorine-helper: bogus-mail-host-in-debian-changelog halvorine@orvik.lab *
]=])
endif()
string(REGEX REPLACE "^/" "" HALVORINE_BUNDLE_OVERRIDE_PATH "${HALVORINE_BUNDLE_INSTALL_DIR}")
string(REGEX REPLACE "^/" "" HALVORINE_CLIENT_OVERRIDE_PATH "${HALVORINE_CLIENT_INSTALL_DIR}")
configure_file("${CMAKE_SOURCE_DIR}/packaging/lintian-overrides" "${staging}/lintian-overrides" @ONLY)
install(FILES "${staging}/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
  RENAME halvorine-helper COMPONENT helper)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "halvorine-helper")
set(CPACK_PACKAGE_VENDOR "Orvik Lab")
set(CPACK_PACKAGE_VERSION "${HALVORINE_SHORT_VERSION}")
# Debian's limits: a synopsis under 80 characters that names neither the package nor starts
# with an article, and extended lines of at most 80.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "companion agent of the Halvorine network utility")
set(CPACK_PACKAGE_DESCRIPTION "Reads the firewall, disk-encryption, update and integrity settings, the
programs listening on TCP and the MAC addresses of local neighbours, and
answers the Halvorine network utility over a local socket with one JSON
document per request. It only reads. Includes a small window to turn the
agent on or off, and the reference command-line client halvorine-client.")
# A system package: the command in /usr/bin whatever prefix a local install uses.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGE_FILE_NAME "halvorine-helper_${HALVORINE_SHORT_VERSION}-${HALVORINE_BUILD_VERSION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${HALVORINE_BUILD_VERSION}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALVORINE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://orvik.lab/halvorine")
# Library dependencies come from the binaries themselves; the programs and modules it needs
# at run time are named here: systemctl for turning the agent on and off, Qt's platform
# plugins for the window. (The neighbours come from rtnetlink; arp is run only on a Mac.)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd, qt6-qpa-plugins")
set(CPACK_STRIP_FILES ON)
include(CPack)
