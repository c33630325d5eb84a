// What the network held while a live stream was opened (the probe's packets,
// the buffered datagrams) comes at once, faster than the stream's own clock.
// Those pictures are late: sent, they would show the last moments played
// fast. From an opening's first picture on, each that comes in less than half
// its own step after the one before is late and skipped, until one comes in
// its time: from there the stream is live. A relay sends its last group of
// pictures at once in the same way, from its keyframe on, seconds of them.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

class CatchUp {
 public:
  using Clock = std::chrono::steady_clock;

  // A new opening: a burst may be ahead.
  void restart() {
    catchingUp_ = true;
    started_ = false;
    skipped_ = 0;
  }

  // Whether the picture that came at now, stamped stamp on the stream's clock
  // (seconds; NaN where it has none), is late.
  bool late(double stamp, Clock::time_point now) {
    if (!catchingUp_ || !std::isfinite(stamp)) {
      return false;
    }
    const double step = stamp - lastStamp_;
    const double came = std::chrono::duration<double>(now - lastCame_).count();
    const bool first = !started_;
    started_ = true;
    lastStamp_ = stamp;
    lastCame_ = now;
    if (first) {
      firstStamp_ = stamp;
      return false;  // the opening's first picture is shown at once
    }
    if (step > 0 && step < kLongestStep && came < step / 2) {
      ++skipped_;
      return true;
    }
    catchingUp_ = false;
    return false;
  }

  // Whether the pictures now come in their time; how many were skipped, and
  // how far the first picture was behind the first one in its time, in
  // seconds of the stream.
  bool caughtUp() const { return !catchingUp_; }
  std::int64_t skipped() const { return skipped_; }
  double behind() const { return lastStamp_ - firstStamp_; }

 private:
  // A step longer than this is a jump in the stream's clock, not a picture's.
  static constexpr double kLongestStep = 1.0;
  bool catchingUp_ = false;
  bool started_ = false;
  double firstStamp_ = 0;
  double lastStamp_ = 0;
  Clock::time_point lastCame_;
  std::int64_t skipped_ = 0;
};
