// The server's loadable parts (parts.h), loaded the first time a source needs
// one, and kept for the rest of the run.
#pragma once

#include <string>

// A part's function by its name, its part loaded from partsFolder() if it is
// not yet; null when it cannot be had, with why.
void* partFunction(const char* part, const char* function, std::string& why);

template <typename Function>
Function partFunctionAs(const char* part, const char* function, std::string& why) {
  return reinterpret_cast<Function>(partFunction(part, function, why));
}

// Where the parts are: each program says so by the one definition it links.
// frame_server_parts_installed: the running program's own folder
// (lib/frame-server, where the server is installed, and server/ in the build
// tree); frame_server_parts_in_build: the build tree's, for the programs
// built there to test the server's pieces.
std::string partsFolder();
