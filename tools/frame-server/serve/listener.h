// The listening socket.
#pragma once

#include <string>

#include "descriptor.h"
#include "options.h"

// A non-blocking listening socket, or none with error: the one that systemd
// gave, if it gave one (given is then true), otherwise one of its own on
// options.bind and options.port.
Descriptor listenOn(const Options& options, std::string& error, bool& given);
