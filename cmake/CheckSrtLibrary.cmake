# check_srt_library(<libavformat> <libsrt>)
# Stops the configure step where the shared libavformat loads one build of
# libsrt (libsrt-gnutls.so.1.5, say) and <libsrt>, which the frame server
# would link to hear libsrt's lines, is another (libsrt-openssl.so): Debian's
# two -dev packages conflict and either satisfies a build, but a process that
# loads both crashes in libsrt's destructors as it exits. The message names
# the package whose libsrt is libavformat's.
function(check_srt_library avformat srt)
  get_filename_component(avformat_file "${avformat}" REALPATH)
  get_filename_component(srt_file "${srt}" REALPATH)
  if(NOT EXISTS "${avformat_file}" OR avformat_file MATCHES "\\.a$")
    return()
  endif()
  # The names of the libraries it needs are among its strings.
  file(STRINGS "${avformat_file}" loaded REGEX "^libsrt[-a-z0-9]*\\.so\\.[0-9]" LIMIT_COUNT 1)
  if(NOT loaded)
    return()  # an FFmpeg built without SRT
  endif()
  string(REGEX MATCH "^libsrt[-a-z0-9]*" loaded_name "${loaded}")
  get_filename_component(linked "${srt_file}" NAME)
  string(REGEX MATCH "^libsrt[-a-z0-9]*" linked_name "${linked}")
  if(loaded_name STREQUAL linked_name)
    return()
  endif()
  message(FATAL_ERROR
    "libavformat (${avformat_file}) loads ${loaded}, but the libsrt found for the frame "
    "server is ${srt_file}: a process that loads both crashes as it exits. Install "
    "${loaded_name}-dev in the place of ${linked_name}-dev (Debian: apt-get install "
    "${loaded_name}-dev), or take libsrt's headers away to build without them.")
endfunction()
