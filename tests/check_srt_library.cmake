# The configure step's check that the libsrt the frame server links is the
# one that libavformat loads, on stand-ins for the libraries: a libavformat
# whose strings name its libsrt, and libsrt files by their names alone.
# Run with -DSOURCE_DIR=<project>.
set(scratch ${CMAKE_CURRENT_BINARY_DIR}/srt-check)
file(REMOVE_RECURSE ${scratch})
file(MAKE_DIRECTORY ${scratch})
file(WRITE ${scratch}/libavformat-gnutls.so.59 "ELF\nlibavcodec.so.59\nlibsrt-gnutls.so.1.5\nx\n")
file(WRITE ${scratch}/libavformat-plain.so.59 "ELF\nlibavcodec.so.59\nlibz.so.1\n")
file(WRITE ${scratch}/libsrt-gnutls.so.1.5.1 "")
file(WRITE ${scratch}/libsrt-openssl.so.1.5.1 "")
file(CREATE_LINK libsrt-openssl.so.1.5.1 ${scratch}/libsrt-openssl.so SYMBOLIC)

# libavformat | libsrt | the message, empty where the check passes
set(cases
  "libavformat-gnutls.so.59|libsrt-gnutls.so.1.5.1|"
  "libavformat-plain.so.59|libsrt-openssl.so|"
  "libavformat-gnutls.so.59|libsrt-openssl.so|loads libsrt-gnutls.so.1.5, but the libsrt found for the frame server is .*libsrt-openssl.so.1.5.1: a process that loads both crashes as it exits. Install libsrt-gnutls-dev in the place of libsrt-openssl-dev")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 avformat)
  list(GET fields 1 srt)
  list(LENGTH fields count)
  set(expected "")
  if(count GREATER 2)
    list(GET fields 2 expected)
  endif()
  file(WRITE ${scratch}/run.cmake
    "include(${SOURCE_DIR}/cmake/CheckSrtLibrary.cmake)\n"
    "check_srt_library(${scratch}/${avformat} ${scratch}/${srt})\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${scratch}/run.cmake
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
  string(REGEX REPLACE "[ \n]+" " " error "${error}")
  if(expected STREQUAL "" AND NOT result EQUAL 0)
    message(FATAL_ERROR "${avformat} with ${srt} was refused:\n${error}")
  endif()
  if(NOT expected STREQUAL "" AND (result EQUAL 0 OR NOT error MATCHES "${expected}"))
    message(FATAL_ERROR "${avformat} with ${srt}: expected '${expected}', got:\n${error}")
  endif()
endforeach()
file(REMOVE_RECURSE ${scratch})
list(LENGTH cases count)
message(STATUS "${count} pairs of libavformat and libsrt checked")
