// The listening socket, who may connect to it, and what a connection's
// socket is set to.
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
std::string describe(const sockaddr_in& address);

// Whether a peer at address may watch: every host without --allow.
bool allowed(const Options& options, const sockaddr_in& address);

// True when the address is on the loopback network (127.0.0.0/8); host is in
// host byte order.
bool isLoopback(const std::string& address);
inline bool isLoopback(std::uint32_t host) {
  return (host >> 24) == 127;
}

// A viewer's socket: non-blocking, sends poll for room; for a peer on a
// network (not loopback) the kernel's send queue held near one frame, so that
// a frame goes to the wire soon after it is handed out and a viewer on a slow
// link is shown fresh frames; a peer that takes nothing, or has vanished,
// found out within the send timeout.
void setUpViewerSocket(int connection, const Options& options, bool loopback);
