// A viewer against the frame server on the private Xvfb: the frames it takes,
// the CPU that it and the X server spend on them, its memory, and for the rate
// of 30 the send-to-screen latency.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "settings.h"
#include "support/x_display.h"

struct Viewer {
  std::string name;
  bool sendsRequest;
  std::vector<std::string> command;
};

struct ViewerResult {
  std::string viewer;
  double rate = 0;  // the server's, 0 for as fast as taken
  double fps = 0;
  double viewerMsPerFrame = 0;
  double xMsPerFrame = 0;
  double rss = 0;
  double pss = 0;
  double rssGrowth = 0;
  std::optional<double> p50;
  std::optional<double> p99;
  // Pacing: how far the frames' send times stray from start + k / rate.
  std::optional<double> paceP99;
  std::optional<double> paceDrift;
  std::string problem;
};

// video-client (and the other builds of it that settings name), and the
// GStreamer pipeline and ffplay where they are installed.
std::vector<Viewer> viewersToMeasure(const Settings& settings);

ViewerResult measureViewer(const Viewer& viewer, double rate, const Settings& settings,
                           XDisplay& display, const std::string& runtime);

// One viewer at one rate over several rounds: the median of each figure.
ViewerResult medianOf(const std::vector<ViewerResult>& rounds);
