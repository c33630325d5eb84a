// A decoded picture brought to the 960x540 BGR frame, letterboxed or
// stretched, in one pass of libswscale that scales and converts together.
#pragma once

#include <opencv2/core.hpp>

struct AVFrame;
struct SwsContext;

class PictureFit {
 public:
  explicit PictureFit(bool stretch) : stretch_(stretch) {}
  ~PictureFit();
  PictureFit(const PictureFit&) = delete;
  PictureFit& operator=(const PictureFit&) = delete;

  // Puts picture into frame (960x540 CV_8UC3, continuous), scaled to fit.
  void fit(const AVFrame& picture, cv::Mat& frame);

 private:
  const bool stretch_;
  SwsContext* scaler_ = nullptr;  // kept while the pictures keep their size
};
