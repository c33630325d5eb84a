// The benchmark's command line.
#pragma once

#include <set>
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
  // The jobs that run (--only): viewers, server, serving, live, network, desktops, scale, lossy.
  std::set<std::string> jobs{"viewers", "server",   "serving", "live",
                             "network", "desktops", "scale",   "lossy"};
  bool viewers = true;  // the viewers' job runs: the whole run's results are written
  int rounds = 1;       // the viewers take turns this many times; medians stand
  // Other video-client builds to measure beside this one: name, binary.
  std::vector<std::pair<std::string, std::string>> also;
  // The frame server of an earlier build, beside this one on a limited link.
  std::string serverBefore;
};
