#include "sources/picture_fit.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cstdint>

#include "sources/fit.h"

PictureFit::~PictureFit() {
  sws_freeContext(scaler_);
}

void PictureFit::fit(const AVFrame& picture, cv::Mat& frame) {
  // The picture's shape on the screen: its pixels need not be square.
  const double aspect = picture.sample_aspect_ratio.num > 0 && picture.sample_aspect_ratio.den > 0
                            ? av_q2d(picture.sample_aspect_ratio)
                            : 1.0;
  const cv::Rect area = pictureArea(picture.width, picture.height, aspect, stretch_);
  const bool shrinks = area.width < picture.width || area.height < picture.height;
  scaler_ = sws_getCachedContext(scaler_, picture.width, picture.height,
                                 static_cast<AVPixelFormat>(picture.format), area.width,
                                 area.height, AV_PIX_FMT_BGR24, shrinks ? SWS_AREA : SWS_BICUBIC,
                                 nullptr, nullptr, nullptr);
  if (scaler_ == nullptr) {
    frame.setTo(cv::Scalar::all(0));
    return;
  }
  clearBars(frame, area);
  std::uint8_t* target[4] = {frame.ptr(area.y, area.x), nullptr, nullptr, nullptr};
  const int stride[4] = {static_cast<int>(frame.step[0]), 0, 0, 0};
  sws_scale(scaler_, picture.data, picture.linesize, 0, picture.height, target, stride);
}
