# Configures the project with bad server addresses: each must stop the configure
# step with a message that names the setting. Run with -DSOURCE_DIR=<project>.
set(scratch ${CMAKE_CURRENT_BINARY_DIR}/address-check)
file(REMOVE_RECURSE ${scratch})

set(bad "localhost" "127.1" "256.0.0.1" "1.2.3.4.5" "010.0.0.1" "1.2.3." "1.2.3.4/24" "-1.2.3.4")
foreach(address IN LISTS bad)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${scratch} "-DFRAME_SERVER_ADDRESS=${address}"
            -DVIDEO_CLIENT_BUILD_TESTS=OFF
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
  if(result EQUAL 0)
    message(FATAL_ERROR "FRAME_SERVER_ADDRESS='${address}' was accepted")
  endif()
  if(NOT error MATCHES "FRAME_SERVER_ADDRESS is '")
    message(FATAL_ERROR "FRAME_SERVER_ADDRESS='${address}' failed without naming the setting:\n${error}")
  endif()
endforeach()
file(REMOVE_RECURSE ${scratch})
list(LENGTH bad count)
message(STATUS "${count} bad addresses rejected")
