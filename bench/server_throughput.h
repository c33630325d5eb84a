// The frame server's own throughput on loopback, as fast as readers take the
// frames: one reader beside a bare send loop, and several readers at once.
#pragma once

#include <vector>

#include "settings.h"

struct Throughput {
  double server = 0;  // MB/s to one reader, test pattern
  double bare = 0;    // MB/s of a bare send loop of one static frame
};

// The two senders take turns, three times, and the median of each stands:
// loopback throughput drifts over a run.
Throughput measureThroughput(const Settings& settings);

struct FanOut {
  int readers = 0;
  std::vector<double> perReader;  // MB/s
  double total = 0;               // MB/s
  double serverMsPerFrame = 0;    // the server's CPU over the frames sent to all readers
};

// The server with readers readers at once, for each count given.
std::vector<FanOut> measureFanOut(const Settings& settings, const std::vector<int>& counts);
