// The animated test pattern: colour bars that move a few pixels every frame, a
// frame counter drawn large, and the frame number as a row of black and white
// blocks in the top left corner, for tools that read it off the screen.
#pragma once

#include <cstdint>
#include <vector>

#include "source.h"

class PatternSource : public FrameSource {
 public:
  PatternSource();
  bool next(cv::Mat& frame) override;

 private:
  std::vector<unsigned char> bars_;  // two periods of the bar row, to scroll through
  std::uint64_t count_ = 0;
};

// Geometry of the frame-number marker: kMarkerBits blocks of kMarkerBlock
// square pixels from the top left corner, least significant bit first, white
// for a one.
constexpr int kMarkerBits = 16;
constexpr int kMarkerBlock = 16;
