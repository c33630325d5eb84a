// What serving costs the frame server: its CPU, context switches and sends
// per frame for 1, 8 and 64 loopback viewers at 30 frames/s; and, with 2000
// silent connections from another host (a network namespace: root only), how
// long a new viewer waits for its first frame. This build beside the build
// before (--server-before).
#pragma once

#include <string>
#include <vector>

#include "settings.h"

struct ServingRow {
  std::string server;
  int viewers = 0;
  double slowestFps = 0;
  double msPerFrame = 0;        // the server's CPU
  double switchesPerFrame = 0;  // voluntary and involuntary, all its threads
  double sendsPerFrame = 0;     // from strace, in a run of its own
};

struct FloodRow {
  std::string server;
  double firstFrameS = 0;  // for a viewer that comes 1 s after the flood; -1: none in 90 s
  std::string problem;
};

struct Serving {
  std::vector<ServingRow> rows;
  std::vector<FloodRow> floods;
};

Serving measureServing(const Settings& settings);
std::string servingSection(const Serving& serving);
