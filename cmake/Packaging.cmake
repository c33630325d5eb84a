# What a Debian package of video-client holds besides the two programs, and
# how CPack's DEB generator builds it. ./package runs it; the package test
# looks inside what it makes.

find_program(GZIP_PROGRAM gzip REQUIRED)

# gzip_file(SOURCE OUTPUT): OUTPUT is SOURCE compressed as Debian's policy asks
# (best compression, no name or time stamp in it), made with the build.
set(_package_docs)
function(gzip_file source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${output}")
  set(_package_docs ${_package_docs} ${output} PARENT_SCOPE)
endfunction()

set(_docs ${PROJECT_BINARY_DIR}/package-docs)
file(MAKE_DIRECTORY ${_docs})
foreach(page video-client frame-server)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1.in ${_docs}/${page}.1 @ONLY)
  gzip_file(${_docs}/${page}.1 ${_docs}/${page}.1.gz)
endforeach()
gzip_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${_docs}/changelog.gz)
add_custom_target(package-docs ALL DEPENDS ${_package_docs})

install(FILES ${_docs}/video-client.1.gz ${_docs}/frame-server.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/video-client.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_docs}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME video-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/StripForDebian.cmake)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "viewer for a live stream of raw video frames")
# The summary above is the first line; this is the long description under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "video-client shows the raw 960x540 frames that a frame server streams over
TCP in a window of their own, as they arrive, until a key is pressed in it.
frame-server, the other end, streams a test pattern, video files, images,
cameras or raw frames to several viewers at once.
This build connects to the frame server at ${FRAME_SERVER_ADDRESS}, TCP port 2769.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VIDEO_CLIENT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# On a Wayland desktop the window library's Wayland plugin shows the window
# natively; without it the viewer goes through Xwayland, with a warning line.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qtwayland5)
# Depends comes from the libraries that the binaries link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
