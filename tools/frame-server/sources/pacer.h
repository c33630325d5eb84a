// Takes a source's frames into the feed on the source's clock, on a thread
// of its own, for a source that runs only while it is watched: the test
// pattern, a file, raw input. As fast as taken (fps 0), the next frame is
// made once a viewer has taken the newest. The clock starts again when a
// viewer comes after a pause. A file that is not there yet is tried again
// until it is (--wait-for-source).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "console.h"
#include "feed.h"
#include "metrics/registry.h"
#include "producer.h"
#include "retry.h"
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

// The rate a source is paced at: --fps where given (0: as fast as taken),
// otherwise the source's own (a file's), otherwise kPacedFps.
double pacedFps(std::optional<double> fps, const FrameSource* source);

class Pacer : public Producer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    SourceSettings source;
    std::optional<double> fps;  // --fps; none: the source's own timestamps set the pace
    int stopFd = -1;            // readable once the server stops: ends a wait for a pipe's bytes
  };

  // Paces source into the feed. Where it is null (a file not there yet, with
  // --wait-for-source), missing says why and the pacer opens it itself,
  // tried again as the retry policy has it from since on, with a line for
  // each new reason and one when it comes. feed, console and metrics must
  // outlive it.
  Pacer(std::unique_ptr<FrameSource> source, std::string missing, Settings settings,
        FrameFeed& feed, Console& console, metrics::Registry& metrics, Clock::time_point since);
  ~Pacer() override;  // the feed must have been stopped or finished
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // "source not available: WHY" while the source is not open; empty then.
  std::string status(const Given& lately, double seconds) const override;
  // The rate it paces at, once the source is open.
  std::optional<double> fps() const;

 private:
  // Tries the source until it opens; false on a stop.
  bool waitForSource();
  void run();
  // The next frame into frame, starting the source again at its end with
  // --loop; false once it has no more, with the feed finished.
  bool next(cv::Mat& frame);

  const Settings settings_;
  FrameFeed& feed_;
  Console& console_;
  metrics::Registry& metrics_;
  const Clock::time_point since_;
  RetryPolicy retry_;
  std::unique_ptr<FrameSource> source_;  // the pacer's thread alone, but for fps_
  mutable std::mutex mutex_;
  std::string missing_;        // why the source is not open yet
  std::optional<double> fps_;  // set once it is open
  std::int64_t given_ = 0;     // frames the source gave
  std::thread thread_;         // last: starts once everything above is set
};
