// The benchmark's command line: one table of its options (settings.cpp),
// from which its parser and --help are made, and where each default stands.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "command_line.h"

struct Settings {
  double warmup = 0;
  double measure = 0;
  double latency = 0;
  std::string markdown;
  std::string chart;
  std::string binaries;
  // The jobs that run (--only).
  std::set<std::string> jobs;
  bool viewers = false;  // the viewers' job runs: the whole run's results are written
  int rounds = 0;        // the viewers take turns this many times; medians stand
  // Other video-client builds to measure beside this one: name, binary.
  std::vector<std::pair<std::string, std::string>> also;
  // The frame server of an earlier build, beside this one on a limited link.
  std::string serverBefore;
  // Where given, the keyframes and scale jobs run only the cases whose names
  // hold every one of these texts (--cases).
  std::vector<std::string> cases;
};

// Whether the case of this name runs: every text of --cases is in it.
bool caseChosen(const Settings& settings, const std::string& name);

// Fills settings from the table's defaults and the command line; kError
// with problem saying what was wrong.
Parsed parseSettings(int argc, char** argv, Settings& settings, Problem& problem);

// The text of --help.
std::string benchUsage();
