# Run by CPack on the staged files: strips the programs as Debian's own
# packages are stripped, without the compiler's .comment and .note sections.
# With a package per component, each has a folder of its own in there.
file(GLOB_RECURSE _programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER _programs INCLUDE REGEX "/usr/(bin|lib/frame-server)/[^/]+$")
foreach(_program IN LISTS _programs)
  execute_process(
    COMMAND strip --strip-unneeded --remove-section=.comment --remove-section=.note
            "${_program}"
    RESULT_VARIABLE _failed)
  if(_failed)
    message(FATAL_ERROR "strip failed on ${_program}")
  endif()
endforeach()
