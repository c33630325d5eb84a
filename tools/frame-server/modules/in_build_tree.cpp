// The parts' folder of the build tree, for the programs built there to test
// the server's pieces (FRAME_SERVER_PARTS_FOLDER, from CMake).
#include "modules/loader.h"

std::string partsFolder() {
  return FRAME_SERVER_PARTS_FOLDER;
}
