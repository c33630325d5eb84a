// The animated test pattern: colour bars, a band of them at the bottom that
// moves a few pixels every frame, a frame counter drawn large, and the frame
// number as a row of black and white blocks in the top left corner, for tools
// that read it off the screen. Only what changes is drawn again.
#pragma once

#include <cstdint>
#include <vector>

#include "marker.h"
#include "sources/source.h"

class PatternSource : public FrameSource {
 public:
  PatternSource();
  bool next(cv::Mat& frame) override;

 private:
  std::vector<unsigned char> bars_;  // two periods of the bar row, to scroll through
  // The buffers that hold the still parts already: the server fills a few
  // buffers in turn and uses them again.
  std::vector<const unsigned char*> drawnInto_;
  std::uint64_t count_ = 0;
};
