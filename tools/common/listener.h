// The listening socket.
#pragma once

#include <string>

#include "descriptor.h"

// Where the server listens, unless systemd gives it a socket.
struct ListenSettings {
  std::string bind;  // an IPv4 address
  int port = 0;
};

// A non-blocking listening socket, or none with error: the one that systemd
// gave, if it gave one (given is then true), otherwise one of its own where
// the settings say.
Descriptor listenOn(const ListenSettings& settings, std::string& error, bool& given);
