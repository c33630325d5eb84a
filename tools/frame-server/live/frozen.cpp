#include "live/frozen.h"

#include <cmath>
#include <cstring>

std::uint64_t rowsDigest(const cv::Mat& frame, int first, int count) {
  // Four lanes of multiply and shift, each over every fourth word, so that
  // the loop runs at the speed of memory; a continuous frame's rows are one
  // run of bytes.
  constexpr std::uint64_t kMultiplier = 0x9FB21C651E98DF25ULL;
  std::uint64_t lanes[4] = {0x9E3779B97F4A7C15ULL, 0xC2B2AE3D27D4EB4FULL, 0x165667B19E3779F9ULL,
                            0x27D4EB2F165667C5ULL};
  const unsigned char* bytes = frame.ptr(first);
  const std::size_t size = static_cast<std::size_t>(count) * frame.step[0];
  std::size_t at = 0;
  for (; at + sizeof lanes <= size; at += sizeof lanes) {
    std::uint64_t words[4];
    std::memcpy(words, bytes + at, sizeof words);
    for (int i = 0; i < 4; ++i) {
      lanes[i] = (lanes[i] ^ words[i]) * kMultiplier;
      lanes[i] ^= lanes[i] >> 29;
    }
  }
  std::uint64_t digest = lanes[0] ^ (lanes[1] << 1) ^ (lanes[2] << 2) ^ (lanes[3] << 3) ^ size;
  for (; at < size; ++at) {
    digest = (digest ^ bytes[at]) * kMultiplier;
  }
  return digest;
}

FrozenWatch::FrozenWatch(double afterS)
    : after_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(afterS))),
      watching_(afterS > 0) {}

FrozenWatch::Change FrozenWatch::see(const cv::Mat& frame, double stamp, Clock::time_point now) {
  if (!watching_) {
    return Change::kNone;
  }
  const int stripe = seen_ % kStripes;
  const int first = frame.rows * stripe / kStripes;
  const std::uint64_t digest =
      rowsDigest(frame, first, frame.rows * (stripe + 1) / kStripes - first);
  const bool clockStopped = seen_ > 0 && std::isfinite(stamp) && stamp == stamp_;
  // Before each stripe has been read once, a picture counts as changed.
  const bool same = clockStopped || (seen_ >= kStripes && digest == digests_[stripe]);
  digests_[stripe] = digest;
  stamp_ = stamp;
  ++seen_;
  if (!same) {
    changedAt_ = now;
    if (frozen_) {
      frozen_ = false;
      return Change::kMoving;
    }
    return Change::kNone;
  }
  if (!frozen_ && now - changedAt_ >= after_) {
    frozen_ = true;
    return Change::kFroze;
  }
  return Change::kNone;
}

void FrozenWatch::restart() {
  seen_ = 0;
  frozen_ = false;
}
