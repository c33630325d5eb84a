// The listening socket, and who may connect to it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "options.h"

// A non-blocking listening socket, or -1 with error: the one that systemd
// gave, if it gave one (given is then true), otherwise one of its own on
// options.bind and options.port.
int listenOn(const Options& options, std::string& error, bool& given);

// "192.0.2.7:51000"
std::string addressAndPort(const sockaddr_in& address);

// Whether a peer at address may watch: every host without --allow.
bool allowed(const Options& options, const sockaddr_in& address);

// True when the address is on the loopback network (127.0.0.0/8); host is in
// host byte order.
bool isLoopback(const std::string& address);
inline bool isLoopback(std::uint32_t host) {
  return (host >> 24) == 127;
}
