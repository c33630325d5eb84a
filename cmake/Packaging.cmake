# The two Debian packages, and how CPack's DEB generator builds them:
#   video-client  the viewer, built per site: its address is in it; version
#                 VERSION+siteN for the site's revision N
#   frame-server  the server, its man page and a systemd unit with settings in
#                 /etc/default/frame-server; the same for every site but for
#                 its version, which carries the site's revision too
# ./package runs CPack once for each (-D VC_PACKAGE=viewer or server, read by
# PackageChoice.cmake); the package test looks inside what it makes.

find_program(GZIP_PROGRAM gzip REQUIRED)
find_program(RSVG_CONVERT rsvg-convert)

# When the packages say they were made: SOURCE_DATE_EPOCH, or else the last
# commit, so that two builds of one commit are the same to the byte.
set(_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(_epoch STREQUAL "")
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT _epoch MATCHES "^[0-9]+$")
  string(TIMESTAMP _epoch "%s" UTC)
endif()
set(_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${_epoch})
string(TIMESTAMP CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_saved_epoch}")
set(VIDEO_CLIENT_PACKAGE_EPOCH ${_epoch})

# The versions: both carry the site's revision, so that a site's new build
# upgrades what its desktops and its servers have (1.0.0 < 1.0.0+site1 <
# 1.0.0+site2).
if(VIDEO_CLIENT_PACKAGE_REVISION STREQUAL "")
  set(VIEWER_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(VIEWER_PACKAGE_VERSION ${PROJECT_VERSION}+site${VIDEO_CLIENT_PACKAGE_REVISION})
endif()
set(SERVER_PACKAGE_VERSION ${VIEWER_PACKAGE_VERSION})

# The distribution the packages are built for: the build machine's.
set(CHANGELOG_DISTRIBUTION unstable)
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release _codename REGEX "^VERSION_CODENAME=")
  string(REPLACE "VERSION_CODENAME=" "" _codename "${_codename}")
  if(_codename MATCHES "^[a-z]+$")
    set(CHANGELOG_DISTRIBUTION ${_codename})
  endif()
endif()

# gzip_file(SOURCE OUTPUT): OUTPUT is SOURCE compressed as Debian's policy asks
# (best compression, no name or time stamp in it), made with the build.
set(_package_files)
function(gzip_file source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${output}")
  set(_package_files ${_package_files} ${output} PARENT_SCOPE)
endfunction()

set(_docs ${PROJECT_BINARY_DIR}/package-docs)
file(MAKE_DIRECTORY ${_docs}/viewer ${_docs}/server)
foreach(page video-client frame-server frame-relay)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1.in ${_docs}/${page}.1 @ONLY)
  gzip_file(${_docs}/${page}.1 ${_docs}/${page}.1.gz)
endforeach()

# A changelog for each package, from the settings.
set(CHANGELOG_PACKAGE video-client)
set(CHANGELOG_VERSION ${VIEWER_PACKAGE_VERSION})
set(CHANGELOG_ENTRY "Built for the frame server at ${FRAME_SERVER_ADDRESS}, TCP port 2769.")
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${_docs}/viewer/changelog @ONLY)
set(CHANGELOG_PACKAGE frame-server)
set(CHANGELOG_VERSION ${SERVER_PACKAGE_VERSION})
set(CHANGELOG_ENTRY "frame-server ${PROJECT_VERSION}, with its systemd unit.")
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${_docs}/server/changelog @ONLY)
gzip_file(${_docs}/viewer/changelog ${_docs}/viewer/changelog.gz)
gzip_file(${_docs}/server/changelog ${_docs}/server/changelog.gz)

# The menu entry's icon, drawn once as SVG and rendered at the sizes that
# desktops look for in the hicolor theme.
set(VIDEO_CLIENT_ICON_SIZES 16 22 24 32 48 64 128 256)

# The folders that each package's files go in, noted before its files where
# an install makes them, so that the uninstall takes them out too.
include(${CMAKE_CURRENT_LIST_DIR}/InstallPlaces.cmake)
set(_icon_folders ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size IN LISTS VIDEO_CLIENT_ICON_SIZES)
  list(APPEND _icon_folders ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
note_new_folders(viewer video-client ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1
                 ${CMAKE_INSTALL_DATADIR}/applications ${_icon_folders}
                 ${CMAKE_INSTALL_DATADIR}/doc/video-client)
note_new_folders(server frame-server ${CMAKE_INSTALL_BINDIR} lib/frame-server
                 ${CMAKE_INSTALL_MANDIR}/man1 \${_systemd}/systemd/system
                 \${_systemd}/systemd/catalog \${_systemd}/sysusers.d \${_systemd}/tmpfiles.d
                 \${_etc}/default ${CMAKE_INSTALL_DATADIR}/doc/frame-server/examples)
set(_icons ${PROJECT_BINARY_DIR}/icons)
foreach(size IN LISTS VIDEO_CLIENT_ICON_SIZES)
  set(_png ${_icons}/${size}x${size}/video-client.png)
  if(RSVG_CONVERT)
    add_custom_command(OUTPUT ${_png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_icons}/${size}x${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${_png}
              ${PROJECT_SOURCE_DIR}/packaging/video-client.svg
      DEPENDS ${PROJECT_SOURCE_DIR}/packaging/video-client.svg
      COMMENT "Rendering the ${size}x${size} icon")
  else()
    add_custom_command(OUTPUT ${_png}
      COMMAND ${CMAKE_COMMAND} -E echo
              "rsvg-convert renders the viewer's icons: install it (Debian: librsvg2-bin)"
      COMMAND false
      VERBATIM)
  endif()
  list(APPEND _package_files ${_png})
  install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          COMPONENT viewer)
endforeach()
add_custom_target(package-files ALL DEPENDS ${_package_files})

# What each package holds.
install(TARGETS video-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT viewer)
install(FILES ${_docs}/video-client.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT viewer)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/video-client.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT viewer)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/video-client.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT viewer)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_docs}/viewer/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/video-client COMPONENT viewer)

install(TARGETS frame-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
# The server itself, private to the frame-server program, where that looks
# for it: ../lib/frame-server from its own folder.
install(TARGETS frame_server_body RUNTIME DESTINATION lib/frame-server COMPONENT server)
# Its loadable parts beside it, where it looks for them; as Debian installs
# shared objects, not executable.
install(TARGETS frame_server_images frame_server_cameras LIBRARY DESTINATION lib/frame-server
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT server)
install(FILES ${_docs}/frame-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
# The relay of one camera's stream, a site's, in the server's package with its
# man page, its template unit (one instance for each camera) and its settings.
install(TARGETS frame-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${_docs}/frame-relay.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
# The units and the settings (InstallPlaces.cmake), and below the other files
# for systemd: in systemd's folders for packages and /etc/default with the
# prefix /usr, as in the packages; below the prefix with any other.
install_units(server frame-server ${PROJECT_SOURCE_DIR}/packaging/frame-server.socket
              ${PROJECT_SOURCE_DIR}/packaging/frame-server.service
              ${PROJECT_SOURCE_DIR}/packaging/frame-relay@.service)
install_settings(server frame-server ${PROJECT_SOURCE_DIR}/packaging/frame-server.default
                 frame-server)
install_settings(server frame-server ${PROJECT_SOURCE_DIR}/packaging/frame-relay.default
                 frame-relay)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_docs}/server/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/frame-server COMPONENT server)
# What journalctl -x says of each kind of event (systemd's trigger on this
# folder updates the journal's catalog), and example alerting rules for a
# site's Prometheus.
install_for_systemd(server frame-server systemd/catalog
                    ${PROJECT_SOURCE_DIR}/packaging/frame-server.catalog frame-server.catalog)
install_for_systemd(server frame-server systemd/catalog
                    ${PROJECT_SOURCE_DIR}/packaging/frame-relay.catalog frame-relay.catalog)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/frame-server-rules.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/frame-server/examples COMPONENT server)
# The group and the folder of the metrics file that node exporter reads.
install_for_systemd(server frame-server sysusers.d
                    ${PROJECT_SOURCE_DIR}/packaging/frame-server.sysusers frame-server.conf)
install_for_systemd(server frame-server tmpfiles.d
                    ${PROJECT_SOURCE_DIR}/packaging/frame-server.tmpfiles frame-server.conf)
# A drop-in for the service that a site fills in with its networks.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/frame-server-networks.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/frame-server/examples RENAME networks.conf
        COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/StripForDebian.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackageChoice.cmake)
set(CPACK_PACKAGE_NAME video-client)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VIDEO_CLIENT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# For PackageChoice.cmake, at CPack time (CPack keeps only CPACK_ variables).
set(CPACK_VC_VIEWER_VERSION ${VIEWER_PACKAGE_VERSION})
set(CPACK_VC_SERVER_VERSION ${SERVER_PACKAGE_VERSION})
set(CPACK_VC_SOURCE_DATE_EPOCH ${VIDEO_CLIENT_PACKAGE_EPOCH})

set(CPACK_DEBIAN_VIEWER_PACKAGE_NAME video-client)
set(CPACK_DEBIAN_VIEWER_PACKAGE_SHLIBDEPS ON)
# On a Wayland desktop the window library's Wayland plugin shows the window
# natively; without it the viewer goes through Xwayland, with a warning line.
# Built for 127.0.0.1, the viewer is for a desktop with a frame server of its
# own (frame-server.socket starts it at the viewer's connection).
if(FRAME_SERVER_ADDRESS STREQUAL "127.0.0.1")
  set(CPACK_DEBIAN_VIEWER_PACKAGE_RECOMMENDS "qtwayland5, frame-server")
else()
  set(CPACK_DEBIAN_VIEWER_PACKAGE_RECOMMENDS qtwayland5)
endif()
set(CPACK_COMPONENT_VIEWER_DESCRIPTION "viewer for a live stream of raw video frames
video-client shows the raw 960x540 frames that a frame server streams over
TCP in a window of their own, as they arrive, until a key is pressed in it.
This build connects to the frame server at ${FRAME_SERVER_ADDRESS}, TCP port 2769.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME frame-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "raw video frames over TCP for video-client viewers
frame-server streams a test pattern, video files, images, cameras, live
network streams (RTSP, HTTP, UDP and multicast) or raw frames to several
video-client viewers at once, each sent the newest frame at its own pace.
It comes with a systemd unit, frame-server.service, which is not enabled on
install: set the source in /etc/default/frame-server, then run
systemctl enable --now frame-server.
frame-relay relays one camera's stream to the frame servers of a site's
desktops, each started at the stream's latest keyframe; frame-relay@.service
runs one for each camera.")
# The unit is handled as dh_installsystemd does: deb-systemd-helper and
# deb-systemd-invoke come with init-system-helpers.
# CPack names each control file after the file it is given.
set(_control ${PROJECT_BINARY_DIR}/package-control/server)
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/frame-server.${script} ${_control}/${script}
                 COPYONLY)
endforeach()
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles ${_control}/postinst ${_control}/prerm
    ${_control}/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
# frame-relay reads and muxes with GStreamer's plugins; a host that runs no
# relay needs none of them, and a relay without them names the one to install.
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad")
include(CPack)
