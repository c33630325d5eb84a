/*
 * Builds two copies of a colour bar row once, then draws each frame by copying from it. The still
 * parts go into a buffer only when its address is not yet in drawnInto_; the moving band, the
 * number blocks and the counter are redrawn on every call. All three follow count_, which goes up
 * last, so they agree within a frame. The pattern has no end: next() always returns true.
 */
#include "sources/pattern.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <string>

#include "wire.h"

namespace {

constexpr int kBarWidth = wire::kColumns / 8;
constexpr int kStepPerFrame = 4;  // pixels the moving band goes left each frame
constexpr int kBandTop = wire::kRows - 100;
constexpr std::size_t kRowBytes = static_cast<std::size_t>(wire::kColumns) * wire::kChannels;
const cv::Rect kCounterBox(wire::kColumns / 2 - 230, wire::kRows / 2 - 120, 460, 140);

}  // namespace

PatternSource::PatternSource() : bars_(2 * kRowBytes) {
  // White, yellow, cyan, green, magenta, red, blue, grey, in BGR.
  static const unsigned char kColours[8][3] = {{235, 235, 235}, {16, 235, 235}, {235, 235, 16},
                                               {16, 235, 16},   {235, 16, 235}, {16, 16, 235},
                                               {235, 16, 16},   {96, 96, 96}};
  for (int x = 0; x < 2 * wire::kColumns; ++x) {
    const unsigned char* colour = kColours[(x / kBarWidth) % 8];
    std::memcpy(&bars_[static_cast<std::size_t>(x) * wire::kChannels], colour, wire::kChannels);
  }
}

bool PatternSource::next(cv::Mat& frame) {
  // Relies on the caller leaving the pixels alone between calls: a buffer listed here keeps its
  // bars from last time.
  if (std::find(drawnInto_.begin(), drawnInto_.end(), frame.data) == drawnInto_.end()) {
    if (drawnInto_.size() >= 64) {
      drawnInto_.clear();  // buffers that came and went
    }
    for (int y = 0; y < kBandTop; ++y) {
      std::memcpy(frame.ptr(y), bars_.data(), kRowBytes);
    }
    frame(cv::Rect(0, kBandTop - 4, wire::kColumns, 4)).setTo(cv::Scalar::all(0));
    frame(cv::Rect(kMarkerBits * kMarkerBlock, 0, kMarkerBlock, kMarkerBlock))
        .setTo(cv::Scalar(kFinderColour[0], kFinderColour[1], kFinderColour[2]));
    drawnInto_.push_back(frame.data);
  }

  // Stays within 0 to 956, so a full row read from there ends inside the two copies in bars_.
  // Frame 239 starts at 956 and frame 240 at 0 again.
  const int offset = static_cast<int>((count_ * kStepPerFrame) % wire::kColumns);
  const unsigned char* row = &bars_[static_cast<std::size_t>(offset) * wire::kChannels];
  for (int y = kBandTop; y < wire::kRows; ++y) {
    std::memcpy(frame.ptr(y), row, kRowBytes);
  }

  // The lowest bit is leftmost: frame 5 gives white, black, white, then black.
  for (int bit = 0; bit < kMarkerBits; ++bit) {
    const bool one = ((count_ >> bit) & 1U) != 0;
    frame(cv::Rect(bit * kMarkerBlock, 0, kMarkerBlock, kMarkerBlock))
        .setTo(one ? cv::Scalar::all(255) : cv::Scalar::all(0));
  }

  // Wipes the number this buffer held before. putText takes the bottom left corner of the text,
  // hence half the height is added below.
  frame(kCounterBox).setTo(cv::Scalar::all(0));
  const std::string text = std::to_string(count_);
  int baseline = 0;
  const double scale = 3.0;
  const int thickness = 6;
  const cv::Size size =
      cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
  const cv::Point origin(kCounterBox.x + (kCounterBox.width - size.width) / 2,
                         kCounterBox.y + (kCounterBox.height + size.height) / 2);
  cv::putText(frame, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar::all(255), thickness,
              cv::LINE_8);
  ++count_;
  return true;
}
