# check_ipv4_address(<value> <setting name>)
# Stops the configure step unless <value> is an IPv4 address in plain dotted
# decimal: four numbers 0-255, no leading zeros (inet_addr would read 010 as
# octal 8) and none of the short forms such as 127.1 that inet_addr also takes.
function(check_ipv4_address value name)
  set(octet "(0|[1-9][0-9]?|1[0-9][0-9]|2[0-4][0-9]|25[0-5])")
  if(NOT value MATCHES "^${octet}\\.${octet}\\.${octet}\\.${octet}$")
    message(FATAL_ERROR
      "${name} is '${value}', which is not an IPv4 address in dotted decimal "
      "(four numbers from 0 to 255 without leading zeros, e.g. 192.0.2.10). "
      "Set it with -D${name}=<address>.")
  endif()
endfunction()
