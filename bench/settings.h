// The benchmark's command line.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct Settings {
  double warmup = 3;
  double measure = 10;
  double latency = 10;
  std::string markdown = "results.md";
  std::string chart = "results.png";
  std::string binaries = ".";
  bool viewers = true;  // --only server leaves the viewers out
  int rounds = 1;       // the viewers take turns this many times; medians stand
  // Other video-client builds to measure beside this one: name, binary.
  std::vector<std::pair<std::string, std::string>> also;
};
