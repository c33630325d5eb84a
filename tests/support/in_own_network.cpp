// in-own-network COMMAND [ARGUMENT...]: runs COMMAND in a network of its own
// (own_network.h), for the scripted tests that serve on the viewer's port.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/own_network.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: in-own-network COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const std::string failed = moveToOwnNetwork();
  if (!failed.empty()) {
    std::fprintf(stderr, "in-own-network: %s\n", failed.c_str());
    return 1;
  }
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "in-own-network: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
