// A ceiling on a live source's rate: frames that come faster are dropped
// evenly, and none go out in a burst. A bucket fills with one frame's worth
// a frame period and holds one and a half, so a source at the rate itself,
// with a frame early by up to half a period, loses none.
#pragma once

#include <algorithm>
#include <chrono>

class Ceiling {
 public:
  using Clock = std::chrono::steady_clock;

  // fps 0: no ceiling.
  explicit Ceiling(double fps) : fps_(fps) {}

  // A frame has come at now: true if it goes out.
  bool admit(Clock::time_point now) {
    if (fps_ <= 0) {
      return true;
    }
    if (!started_) {
      started_ = true;
      tokens_ = kDepth;
    } else {
      tokens_ =
          std::min(kDepth, tokens_ + std::chrono::duration<double>(now - last_).count() * fps_);
    }
    last_ = now;
    if (tokens_ < 1) {
      return false;
    }
    tokens_ -= 1;
    return true;
  }

 private:
  static constexpr double kDepth = 1.5;
  const double fps_;
  bool started_ = false;
  double tokens_ = 0;
  Clock::time_point last_;
};
