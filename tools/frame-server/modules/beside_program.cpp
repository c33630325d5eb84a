// The parts' folder of an installed server: its own.
#include <unistd.h>

#include <climits>

#include "modules/loader.h"

std::string partsFolder() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return {};  // nowhere: no part is loaded from a folder that is not known
  }
  const std::string program(path, static_cast<std::size_t>(length));
  return program.substr(0, program.rfind('/'));
}
