// A live source whose pictures still come but no longer change: a camera
// whose picture froze while its stream goes on. A picture is the same as
// the ones before it when its bytes after decoding (the 960x540 frame that
// the viewers get) are, or when the stream's clock has stopped (the same
// timestamp). Once the pictures have stayed the same for the watch's length,
// the source is frozen; a changed picture ends that.
//
// So that the check costs a small part of decoding, each picture has one
// stripe of its rows read, the next stripe on the next picture: a stripe's
// digest is held against the same stripe's the round before, and every byte
// of the picture is looked at once every kStripes pictures. A change is
// seen within kStripes pictures of it (half a second at 30 frames/s).
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <chrono>
#include <cstdint>

// A live source whose picture has not changed this long is frozen
// (--frozen-after). A real camera's picture, however still the scene, differs
// from the one before it by its sensor's noise, at night too; only a picture
// that has stopped is the same byte for byte, picture after picture.
constexpr double kFrozenAfterS = 300;

// Digest of rows [first, first + count) of a frame, to tell changed bytes
// from the same ones.
std::uint64_t rowsDigest(const cv::Mat& frame, int first, int count);

class FrozenWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Change { kNone, kFroze, kMoving };
  static constexpr int kStripes = 16;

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
  std::array<std::uint64_t, kStripes> digests_{};
  int seen_ = 0;  // pictures since the start afresh
  bool frozen_ = false;
  double stamp_ = 0;
  Clock::time_point changedAt_;
};
