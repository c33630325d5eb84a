// Takes a source's frames into the feed on the source's clock, on a thread
// of its own, for a source that runs only while it is watched: the test
// pattern, a file, raw input. As fast as taken (fps 0), the next frame is
// made once a viewer has taken the newest. The clock starts again when a
// viewer comes after a pause.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "feed.h"
#include "metrics/registry.h"
#include "producer.h"
#include "sources/source.h"

// When each frame is due: frame k at start + k / fps, or, for a source with
// timestamps of its own (a video file), at start plus its timestamp counted
// from the first, so that a variable frame rate plays as it was made.
// Timestamps that start again (a loop) carry on from the last one, a frame's
// step after it. Late frames do not add up: each is due at a time fixed from
// the start.
class PaceClock {
 public:
  using Clock = std::chrono::steady_clock;

  // fps > 0; with ownClock, a frame's timestamp sets its time where it has one.
  PaceClock(double fps, bool ownClock);
  // The clock starts (again) at start.
  void restart(Clock::time_point start);
  // When the next frame is due, its own timestamp being stamp (NaN: none).
  Clock::time_point due(double stamp);

 private:
  const double fps_;
  const bool ownClock_;
  Clock::time_point start_;
  std::int64_t k_ = 0;  // frames since the clock started
  // The timestamps, made to run on across a loop: offset is added to each,
  // and gap is the last step between two of them.
  double offset_ = 0;
  double previous_;
  double first_;
  double gap_;
};

class Pacer : public Producer {
 public:
  // source, feed and metrics must outlive the pacer. fps 0: as fast as
  // taken; with ownClock, the source's timestamps set the pace.
  Pacer(FrameSource& source, FrameFeed& feed, double fps, bool ownClock, bool loop,
        metrics::Registry& metrics);
  ~Pacer() override;  // the feed must have been stopped or finished
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

 private:
  void run();
  // The next frame into frame, starting the source again at its end with
  // --loop; false once it has no more, with the feed finished.
  bool next(cv::Mat& frame);

  FrameSource& source_;
  FrameFeed& feed_;
  metrics::Registry& metrics_;
  const double fps_;
  const bool ownClock_;
  const bool loop_;
  std::int64_t given_ = 0;  // frames the source gave
  std::thread thread_;      // last: starts once everything above is set
};
