// How old the frames are that viewers on a limited link are shown: the test
// pattern over a veth pair to another network namespace, limited with tc to
// 100 Mbit and 1 Gbit, to 1 and 3 viewers there; this build, the build
// before (--server-before), and GStreamer's tcpserversink serving the same
// link. A frame's age is the time from when a loopback reader of the same
// server got it to when the viewer over the link got it.
#pragma once

#include <string>
#include <vector>

#include "settings.h"

struct AgeRow {
  std::string server;
  std::string link;
  int viewers = 0;
  double slowestFps = 0;  // of the viewers
  double fastestFps = 0;
  double p50 = 0;  // ms
  double p99 = 0;
  std::string problem;
};

std::vector<AgeRow> measureNetworkAges(const Settings& settings);
std::string networkSection(const std::vector<AgeRow>& rows);
