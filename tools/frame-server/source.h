// Where the frames come from.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <string>

#include "options.h"

class FrameSource {
 public:
  virtual ~FrameSource() = default;

  // Puts the next frame into frame (960x540 CV_8UC3, continuous, allocated by
  // the caller). False when a finite source has no frame left, or has failed;
  // then problem() may say why.
  virtual bool next(cv::Mat& frame) = 0;

  // Starts a finite source again from its first frame; false if it cannot.
  virtual bool rewind() { return false; }

  // The source's own frame rate, 0 where it has none.
  virtual double nativeFps() const { return 0; }

  // True when the source broke down rather than came to its end.
  virtual bool failed() const { return false; }

  // What went wrong or was left over when next() last returned false.
  virtual std::string problem() const { return {}; }
};

// Opens the source named by options.source; on failure returns null and error
// names the source and what is wrong with it.
std::unique_ptr<FrameSource> openSource(const Options& options, std::string& error);
