// A viewer's connection, from its accept on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "descriptor.h"

struct Connection {
  Descriptor fd;
  std::string peer;        // "192.0.2.7:51000"
  std::uint32_t host = 0;  // the peer's address, host byte order
  std::string request;     // what came of the start request
  // When the viewer's connection came: for one that waited in the listen
  // queue (while systemd started the server for it, say), before its accept.
  std::chrono::steady_clock::time_point came;
};
