# Where cmake --install puts settings and what systemd reads (units, the
# journal's catalog, sysusers.d, tmpfiles.d), and how an install is taken out
# again. Both places follow the prefix, which is known only when the install
# runs (cmake --install build --prefix P, or CPack's /usr):
# - with the prefix /usr (or /), as in the packages: settings in /etc, and
#   systemd's files in PREFIX/lib (lib/systemd/system, lib/tmpfiles.d ...),
#   the folders for packages;
# - with any other prefix, below it: settings in P/etc, and systemd's files in
#   P/share/PACKAGE, in the same folders (P/share/PACKAGE/systemd/system ...),
#   where systemd does not look, so that a file under /usr/local cannot hide
#   the file of a package installed later. `systemctl link` takes a unit from
#   there.
# An absolute CMAKE_INSTALL_SYSCONFDIR (-DCMAKE_INSTALL_SYSCONFDIR=/etc) is
# taken as it is, whatever the prefix.
# Every file that an install writes is in build/install_manifest.txt, and so
# is every folder that it made, as cmake writes them there: without DESTDIR.
# A new install rule's folder goes in note_new_folders() too (the install
# test finds one left behind). The target uninstall takes them out again
# (below the same DESTDIR, if one is set).

if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}")
  set(_etc_for_system "${CMAKE_INSTALL_SYSCONFDIR}")
  set(_etc_for_prefix "${CMAKE_INSTALL_SYSCONFDIR}")
else()
  set(_etc_for_system "/${CMAKE_INSTALL_SYSCONFDIR}")
  set(_etc_for_prefix "\${_prefix}/${CMAKE_INSTALL_SYSCONFDIR}")
endif()

# install_places_code(PACKAGE OUT): in OUT, install-time code that sets _prefix
# (the prefix without a closing slash), _etc, and _systemd, the folder that
# holds PACKAGE's files for systemd in folders of their own.
function(install_places_code package out)
  set(${out} "
    string(REGEX REPLACE \"/+$\" \"\" _prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(_prefix STREQUAL \"\" OR _prefix STREQUAL \"/usr\")
      set(_etc \"${_etc_for_system}\")
      set(_systemd \"\${_prefix}/lib\")
    else()
      set(_etc \"${_etc_for_prefix}\")
      set(_systemd \"\${_prefix}/${CMAKE_INSTALL_DATADIR}/${package}\")
    endif()" PARENT_SCOPE)
endfunction()

# note_new_folders(COMPONENT PACKAGE FOLDER...): before COMPONENT's files,
# each FOLDER (below the prefix, absolute, or below the install-time ${_etc}
# and ${_systemd}) that does not exist yet goes in the install manifest, with
# every parent that does not exist either, for the uninstall. It is to come
# before the component's other install rules.
function(note_new_folders component package)
  install_places_code(${package} _places)
  install(CODE "${_places}
    foreach(_folder ${ARGN})
      if(NOT IS_ABSOLUTE \"\${_folder}\")
        set(_folder \"\${_prefix}/\${_folder}\")
      endif()
      while(NOT EXISTS \"\$ENV{DESTDIR}\${_folder}\" AND NOT _folder STREQUAL \"/\")
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_folder}\")
        get_filename_component(_folder \"\${_folder}\" DIRECTORY)
      endwhile()
    endforeach()
    list(REMOVE_DUPLICATES CMAKE_INSTALL_MANIFEST_FILES)" COMPONENT ${component})
endfunction()

# install_settings(COMPONENT PACKAGE FILE NAME): FILE as _etc/default/NAME.
function(install_settings component package file name)
  install_places_code(${package} _places)
  install(CODE "${_places}
    file(INSTALL DESTINATION \"\${_etc}/default\" TYPE FILE RENAME ${name} FILES \"${file}\")"
    COMPONENT ${component})
endfunction()

# install_for_systemd(COMPONENT PACKAGE FOLDER FILE NAME): FILE as
# _systemd/FOLDER/NAME, as a tmpfiles.d or a catalog file.
function(install_for_systemd component package folder file name)
  install_places_code(${package} _places)
  install(CODE "${_places}
    file(INSTALL DESTINATION \"\${_systemd}/${folder}\" TYPE FILE RENAME ${name}
         FILES \"${file}\")" COMPONENT ${component})
endfunction()

# install_units(COMPONENT PACKAGE FILE...): each unit FILE in
# _systemd/systemd/system, with the program it runs and the settings it reads
# where this install puts them: ExecStart=/usr/bin/ and EnvironmentFile=/etc/
# as in the packages, the prefix's own otherwise. (Each is written beside its
# place first, then installed, which sets its mode and notes it.)
function(install_units component package)
  install_places_code(${package} _places)
  foreach(file IN LISTS ARGN)
    get_filename_component(name ${file} NAME)
    install(CODE "${_places}
      file(READ \"${file}\" _unit)
      string(REPLACE \"ExecStart=/usr/bin/\" \"ExecStart=\${_prefix}/${CMAKE_INSTALL_BINDIR}/\"
             _unit \"\${_unit}\")
      string(REPLACE \"EnvironmentFile=/etc/\" \"EnvironmentFile=\${_etc}/\" _unit \"\${_unit}\")
      set(_units \"\${_systemd}/systemd/system\")
      set(_written \"\$ENV{DESTDIR}\${_units}/.${name}.written\")
      file(WRITE \"\${_written}\" \"\${_unit}\")
      file(INSTALL DESTINATION \"\${_units}\" TYPE FILE RENAME ${name} FILES \"\${_written}\")
      file(REMOVE \"\${_written}\")" COMPONENT ${component})
  endforeach()
endfunction()

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
          -P ${CMAKE_CURRENT_LIST_DIR}/Uninstall.cmake
  COMMENT "Taking out what cmake --install put in (install_manifest.txt)"
  VERBATIM)
