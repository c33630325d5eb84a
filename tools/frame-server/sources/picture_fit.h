// A decoded picture brought to the 960x540 BGR frame, letterboxed or
// stretched. libswscale scales and converts in one pass; but a picture of
// 8-bit 4:2:0 planes that is twice or four times the size it takes in the
// frame, each way (1920x1080, 3840x2160), is first halved plane by plane,
// averaging each 2x2 block as libswscale's area filter does there, at a
// quarter of its cost, and then only converted.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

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
  // The picture's planes halved into planes_ until they are area's size;
  // false, with nothing done, for a picture that is not such a multiple of it.
  bool halve(const AVFrame& picture, const cv::Rect& area);
  void convert(const std::uint8_t* const planes[], const int strides[], int width, int height,
               int format, const cv::Rect& area, cv::Mat& frame);

  const bool stretch_;
  SwsContext* scaler_ = nullptr;  // kept while the pictures keep their size
  cv::Mat planes_[3];             // Y, U, V at the area's size
  cv::Mat halfway_[3];            // each plane halved once, on the way to a quarter
};
