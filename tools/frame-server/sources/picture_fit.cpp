/*
 * Scales a decoded picture into the area it takes in the frame and converts it to BGR. fit() works
 * out that area and lets halve() try the cheap way first; convert() then gets either the halved
 * planes or the picture's own. The scaler and the plane buffers are kept from one picture to the
 * next, so an object serves one caller at a time.
 */
#include "sources/picture_fit.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <opencv2/imgproc.hpp>

#include <cstdint>

#include "sources/fit.h"

// scaler_ is still null when no picture was converted; sws_freeContext does nothing then.
PictureFit::~PictureFit() {
  sws_freeContext(scaler_);
}

void PictureFit::fit(const AVFrame& picture, cv::Mat& frame) {
  // The picture's shape on the screen: its pixels need not be square.
  const double aspect = picture.sample_aspect_ratio.num > 0 && picture.sample_aspect_ratio.den > 0
                            ? av_q2d(picture.sample_aspect_ratio)
                            : 1.0;
  const cv::Rect area = pictureArea(picture.width, picture.height, aspect, stretch_);
  if (halve(picture, area)) {
    const std::uint8_t* const planes[4] = {planes_[0].data, planes_[1].data, planes_[2].data,
                                           nullptr};
    const int strides[4] = {static_cast<int>(planes_[0].step[0]),
                            static_cast<int>(planes_[1].step[0]),
                            static_cast<int>(planes_[2].step[0]), 0};
    convert(planes, strides, area.width, area.height, picture.format, area, frame);
  } else {
    convert(picture.data, picture.linesize, picture.width, picture.height, picture.format, area,
            frame);
  }
}

bool PictureFit::halve(const AVFrame& picture, const cv::Rect& area) {
  const bool planar420 =
      picture.format == AV_PIX_FMT_YUV420P || picture.format == AV_PIX_FMT_YUVJ420P;
  // Chroma has half the rows and columns, so both sides must be even: an area 405 rows high would
  // get 202 chroma rows, half a row too few.
  const bool even = area.width % 2 == 0 && area.height % 2 == 0;
  int times = 0;
  for (const int factor : {2, 4}) {
    // Both sides must shrink by the same factor: 1920x1080 into 960x540 gives times 1, 3840x2160
    // gives 2, and 1920x540 leaves it 0.
    if (picture.width == area.width * factor && picture.height == area.height * factor) {
      times = factor / 2;
    }
  }
  if (!planar420 || !even || times == 0) {
    return false;
  }
  for (int plane = 0; plane < 3; ++plane) {
    const int shift = plane == 0 ? 0 : 1;  // the chroma planes are half the size each way
    // A view of the decoder's plane, not a copy. Its step is linesize, as rows may be padded
    // beyond the width.
    const cv::Mat whole((picture.height >> shift), (picture.width >> shift), CV_8UC1,
                        picture.data[plane], static_cast<std::size_t>(picture.linesize[plane]));
    const cv::Size target(area.width >> shift, area.height >> shift);
    // INTER_AREA at exactly a half is the 2x2 block's average.
    if (times == 1) {
      cv::resize(whole, planes_[plane], target, 0, 0, cv::INTER_AREA);
    } else {
      // A quarter takes two steps, for luma 3840 to 1920 to 960 columns.
      cv::resize(whole, halfway_[plane], target * 2, 0, 0, cv::INTER_AREA);
      cv::resize(halfway_[plane], planes_[plane], target, 0, 0, cv::INTER_AREA);
    }
  }
  return true;
}

void PictureFit::convert(const std::uint8_t* const planes[], const int strides[], int width,
                         int height, int format, const cv::Rect& area, cv::Mat& frame) {
  const bool shrinks = area.width < width || area.height < height;
  // Gives the same context back while sizes, formats and filter stay the same, and otherwise frees
  // it and makes a new one, so the old pointer must not be used after this call.
  scaler_ = sws_getCachedContext(scaler_, width, height, static_cast<AVPixelFormat>(format),
                                 area.width, area.height, AV_PIX_FMT_BGR24,
                                 shrinks ? SWS_AREA : SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (scaler_ == nullptr) {
    // With no scaler for this format or size the frame turns black, rather than keeping an older
    // picture.
    frame.setTo(cv::Scalar::all(0));
    return;
  }
  clearBars(frame, area);
  // Points at the area's top left pixel; with the whole frame's step as stride, each row lands
  // below the last and the columns beside the area stay untouched.
  std::uint8_t* target[4] = {frame.ptr(area.y, area.x), nullptr, nullptr, nullptr};
  const int stride[4] = {static_cast<int>(frame.step[0]), 0, 0, 0};
  sws_scale(scaler_, planes, strides, 0, height, target, stride);
}
