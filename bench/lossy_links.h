// Live sources on a lossy path, in a network of the benchmark's own where
// nftables drops packets at random: what reaches a viewer for each transport
// and loss (frames/s, frame age, damaged pictures) beside ffmpeg decoding the
// same stream on the same path in turn; how soon an RTSP camera is shown after
// outages of 5, 20 and 60 s; and the CPU and delay of 960x540, 1920x1080 and
// 3840x2160 streams, beside ffmpeg. Needs root.
#pragma once

#include <string>
#include <vector>

#include "settings.h"

struct LossyFigures {
  struct Path {
    std::string transport;
    double lossPercent = 0;
    double serverFps = 0;
    double serverAgeP50 = 0;  // ms from the sender's frame to the viewer's socket
    double serverAgeP99 = 0;
    long long damaged = 0;  // pictures, as the server's status counted them
    double ffmpegFps = 0;
    double ffmpegAgeP50 = 0;
    double ffmpegAgeP99 = 0;
  };
  struct Return {
    int outageS = 0;
    double firstFrameS = -1;  // from the camera's return to the viewer's first new frame
  };
  struct Size {
    std::string name;
    double serverMsPerFrame = 0;
    double ffmpegMsPerFrame = 0;
    double serverFps = 0;
    double ffmpegFps = 0;
  };
  std::vector<Path> paths;
  std::vector<Return> returns;
  std::vector<Size> sizes;
  std::string problem;
};

LossyFigures measureLossy(const Settings& settings);
std::string lossySection(const LossyFigures& figures);
