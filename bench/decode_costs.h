// What decoding a live camera's stream costs, by its size: three multicast
// streams (960x540, 1920x1080, 3840x2160; H.264 High made by x264 from a
// busy test picture with noise, 30 frames/s, a keyframe a second, one slice
// a picture, as cameras send), each read in turn by the frame server with one
// viewer taking every frame, by ffmpeg decoding alone (-f null), by ffmpeg
// and by GStreamer bringing it to 960x540 BGR. Every reader is pinned to the
// same four processors; they take turns, round after round, and the medians
// stand. For each: the CPU a frame, the frames a second delivered, the share
// of a core that its busiest thread takes, and (the server) the damaged
// pictures that its status counted.
#pragma once

#include <string>
#include <vector>

#include "settings.h"

struct DecodeCosts {
  std::vector<std::string> readers;  // "frame-server", "ffmpeg -f null", ...
  struct Cell {
    double msPerFrame = 0;
    double fps = 0;
    double busiest = 0;      // of a core
    long long damaged = -1;  // -1 where the reader does not say
  };
  struct Row {
    std::string stream;  // "3840x2160"
    std::vector<Cell> cells;
  };
  std::vector<Row> rows;
  int rounds = 0;
  std::string processors;  // "11-14"
  std::string load;        // the machine's load average at the start and at the end
  std::string problem;
};

DecodeCosts measureDecodeCosts(const Settings& settings);
std::string decodeCostsSection(const DecodeCosts& figures);
