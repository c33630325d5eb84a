// Send-to-screen latency: the test pattern's frame number read off the screen,
// against the moment the frame server sent that frame.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "support/x_display.h"

struct Latency {
  std::optional<double> p50;  // milliseconds
  std::optional<double> p99;
  std::size_t samples = 0;
  std::string problem;
};

// Watches the screen for seconds and matches every new frame number that shows
// with the frame log's entry for it.
Latency measureLatency(XDisplay& display, const std::string& frameLog, double seconds);
