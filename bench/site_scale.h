// A site's two designs side by side, on a bridge of network namespaces (a
// switch, each host its own namespace): every desktop its own frame server on
// its loopback, fed by one multicast H.264 stream; against one frame server
// that sends raw frames to every desktop over its 1 Gbit link. For N
// desktops: the frame servers' CPU, the bytes the switch carries to the
// desktops, the slowest viewer's rate and the age of the frames viewers are
// shown (from the sender's frame to the viewer's socket). Then what a
// desktop's server costs with nobody watching, and how soon a viewer that
// starts the server (a socket from systemd) has its first frame.
#pragma once

#include <string>
#include <vector>

#include "settings.h"

struct ScaleRow {
  std::string design;
  std::string stream;  // "960x540" or "1920x1080"
  int desktops = 0;
  double cores = 0;      // the frame servers' CPU, in cores
  double bridgeMBs = 0;  // MB/s out of the switch to the desktops
  double slowestFps = 0;
  double p50 = 0;  // ms; 0 where the frames carry no number
  double p99 = 0;
  std::string problem;
};

// Desktops whose servers all start at once, each on demand at its viewer's
// connection: by multicast, or through one frame-relay.
struct AtOnceRow {
  std::string design;
  int desktops = 0;
  double interval = 0;  // between the stream's keyframes, s
  double p50 = 0;       // the first picture, s from the connection
  double slowest = 0;
  double relayCores = -1;  // the relay's CPU while they start and watch; -1: no relay
  std::string problem;
};

struct ScaleFigures {
  std::vector<ScaleRow> rows;
  std::vector<AtOnceRow> atOnce;
  double watchS = 0;             // how long the relay was watched after the starts
  double idleAlwaysOnCores = 0;  // one desktop's server, nobody watching
  struct FirstFrame {
    std::string source;
    double seconds = 0;  // from the viewer's connect, which starts the server
  };
  std::vector<FirstFrame> firstFrames;
  std::string problem;
};

ScaleFigures measureSiteScale(const Settings& settings);
std::string scaleSection(const ScaleFigures& figures);
