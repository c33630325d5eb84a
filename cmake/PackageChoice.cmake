# Read by CPack (CPACK_PROJECT_CONFIG_FILE) once it has read its config:
# which of the two packages this run makes (cpack -D VC_PACKAGE=viewer or
# server; the viewer when none is named), with that package's version, and
# the time stamp of every file in it.
if(VC_PACKAGE STREQUAL "server")
  set(CPACK_COMPONENTS_ALL server)
  set(CPACK_PACKAGE_VERSION ${CPACK_VC_SERVER_VERSION})
elseif(VC_PACKAGE STREQUAL "viewer" OR NOT DEFINED VC_PACKAGE)
  set(CPACK_COMPONENTS_ALL viewer)
  set(CPACK_PACKAGE_VERSION ${CPACK_VC_VIEWER_VERSION})
else()
  message(FATAL_ERROR "VC_PACKAGE is viewer or server, not '${VC_PACKAGE}'")
endif()
set(CPACK_DEBIAN_PACKAGE_VERSION ${CPACK_PACKAGE_VERSION})
# Two runs from one commit make the same bytes.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_VC_SOURCE_DATE_EPOCH})
endif()
