/*
 * Draws each frame of the test pattern from a running count: the bars scrolled by copying from a
 * row prepared once, then the marker blocks and the counter box over them. The count advances only
 * after drawing, so the first frame is number 0.
 */
#include "pattern.h"

#include <opencv2/imgproc.hpp>

#include <cstring>
#include <string>

#include "wire.h"

namespace {

constexpr int kBarWidth = wire::kColumns / 8;
constexpr int kStepPerFrame = 4;  // pixels the bars move left each frame
const cv::Rect kCounterBox(wire::kColumns / 2 - 230, wire::kRows / 2 - 70, 460, 140);

}  // namespace

PatternSource::PatternSource() : bars_(2 * wire::kColumns * wire::kChannels) {
  // White, yellow, cyan, green, magenta, red, blue, grey, in BGR.
  static const unsigned char kColours[8][3] = {{235, 235, 235}, {16, 235, 235}, {235, 235, 16},
                                               {16, 235, 16},   {235, 16, 235}, {16, 16, 235},
                                               {235, 16, 16},   {96, 96, 96}};
  // The row is two pictures wide, so that a full row can be copied from any offset below kColumns
  // without wrapping.
  for (int x = 0; x < 2 * wire::kColumns; ++x) {
    const unsigned char* colour = kColours[(x / kBarWidth) % 8];
    std::memcpy(&bars_[static_cast<size_t>(x) * wire::kChannels], colour, wire::kChannels);
  }
}

bool PatternSource::next(cv::Mat& frame) {
  // The frame must come in already allocated, at least kRows by kColumns with the wire's channels:
  // rows are written straight into it.
  const std::size_t rowBytes = static_cast<std::size_t>(wire::kColumns) * wire::kChannels;
  const int offset = static_cast<int>((count_ * kStepPerFrame) % wire::kColumns);
  const unsigned char* row = &bars_[static_cast<std::size_t>(offset) * wire::kChannels];
  for (int y = 0; y < wire::kRows; ++y) {
    std::memcpy(frame.ptr(y), row, rowBytes);
  }

  // Frame 5 has blocks 0 and 2 white. With 16 bits the marker starts again from 0 at frame 65536.
  for (int bit = 0; bit < kMarkerBits; ++bit) {
    const bool one = ((count_ >> bit) & 1U) != 0;
    frame(cv::Rect(bit * kMarkerBlock, 0, kMarkerBlock, kMarkerBlock))
        .setTo(one ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0));
  }

  frame(kCounterBox).setTo(cv::Scalar(0, 0, 0));
  const std::string text = std::to_string(count_);
  int baseline = 0;
  const double scale = 3.0;
  const int thickness = 6;
  const cv::Size size =
      cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
  // putText takes the bottom left corner of the text, hence the height added: text 60 high in the
  // box of 140 has its baseline 100 below the box's top.
  const cv::Point origin(kCounterBox.x + (kCounterBox.width - size.width) / 2,
                         kCounterBox.y + (kCounterBox.height + size.height) / 2);
  cv::putText(frame, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255, 255, 255),
              thickness, cv::LINE_8);
  ++count_;
  return true;
}
