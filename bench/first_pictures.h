// The first picture of a live stream whose keyframes are far apart, or that
// has none (intra refresh): how long until a reader has its first whole
// picture, for the frame server started on demand (a socket from systemd, as
// frame-server.socket gives it), for a new viewer of a server that is on
// already, and for ffmpeg and GStreamer each reading the stream from its own
// start. A multicast stream of numbered pictures, H.264 and H.265; the
// medians of starts at random phases of the stream.
#pragma once

#include <string>
#include <vector>

#include "settings.h"

struct FirstPictures {
  std::vector<std::string> readers;
  struct Row {
    std::string stream;           // "H.264, a keyframe every 10 s"
    std::vector<double> seconds;  // each reader's median; negative: none came
  };
  std::vector<Row> rows;
  int starts = 0;
};

FirstPictures measureFirstPictures(const Settings& settings);
std::string firstPicturesSection(const FirstPictures& figures);
