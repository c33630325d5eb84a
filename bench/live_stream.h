// The frame server with a live source: how long a viewer waits for its first
// frame, the delay that the server adds from the sender's frame to the
// viewer's socket (against ffmpeg decoding the same stream to a pipe), and
// the CPU a frame of a 1080p H.264 stream costs it, beside ffmpeg decoding
// and scaling the same stream to 960x540 raw.
#pragma once

#include <string>
#include <vector>

#include "settings.h"

struct LiveFigures {
  struct FirstFrame {
    std::string transport;
    double server = 0;   // s from the server's start to a viewer's first frame
    double viaPipe = 0;  // the same through ffmpeg into a raw pipe, as before
  };
  struct Delay {
    std::string transport;
    double serverP50 = 0;  // ms from the sender's frame to the viewer's socket
    double serverP99 = 0;
    double ffmpegP50 = 0;  // ms from the sender's frame to ffmpeg's raw output
    double ffmpegP99 = 0;
  };
  std::vector<FirstFrame> firstFrames;
  std::vector<Delay> delays;
  double serverMsPerFrame = 0;  // 1080p H.264 at 30 frames/s, to one viewer
  double ffmpegMsPerFrame = 0;
  std::string problem;
};

LiveFigures measureLive(const Settings& settings);
std::string liveSection(const LiveFigures& figures);
