// A live source whose pictures still come but no longer change: a camera
// whose picture froze while its stream goes on. A picture is the same as the
// one before it when it is byte for byte the same after decoding (a digest
// of the 960x540 frame that the viewers get) or when the stream's clock has
// stopped (the same timestamp). Once the pictures have stayed the same for
// the watch's length, the source is frozen; a changed picture ends that.
#pragma once

#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>

// Digest of a frame's bytes, to tell a changed picture from the same one.
std::uint64_t pictureDigest(const cv::Mat& frame);

class FrozenWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Change { kNone, kFroze, kMoving };

  // afterS 0: never frozen.
  explicit FrozenWatch(double afterS);

  // A picture came at now, with its stream's timestamp (NaN: none).
  Change see(const cv::Mat& frame, double stamp, Clock::time_point now);
  // A new opening, or a loss: the next picture starts afresh.
  void restart();

  bool frozen() const { return frozen_; }
  // Since when the picture has stayed the same.
  Clock::time_point sameSince() const { return changedAt_; }

 private:
  const Clock::duration after_;
  const bool watching_;
  bool have_ = false;
  bool frozen_ = false;
  std::uint64_t digest_ = 0;
  double stamp_ = 0;
  Clock::time_point changedAt_;
};
