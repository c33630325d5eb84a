// The second step of a live source: its pictures brought to the 960x540
// frame (scaled and converted to BGR) and published to the feed, on a thread
// of its own, while the reader's thread decodes the next one. A picture that
// comes while the one before it is still being brought waits; one that comes
// while another waits takes its place, and the one it replaces is skipped:
// the newest picture goes out, and no queue grows.
#pragma once

#include <opencv2/core.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "feed.h"

class FitStage {
 public:
  using Clock = std::chrono::steady_clock;
  using Picture = std::function<void(cv::Mat& frame)>;
  // Runs on the stage's thread for each picture once it is in its frame,
  // before the frame is published: the picture's stamp on the stream's
  // clock, and when it came.
  using Brought = std::function<void(const cv::Mat& frame, double stamp, Clock::time_point came)>;

  FitStage(FrameFeed& feed, Brought brought);
  ~FitStage();
  FitStage(const FitStage&) = delete;
  FitStage& operator=(const FitStage&) = delete;

  // picture puts a picture into a frame: it runs once the thread is free.
  void offer(Picture picture, double stamp, Clock::time_point came);
  // The picture waiting is dropped, and the one being brought is waited
  // for: nothing more is published until the next offer. For a source lost,
  // before its last frame is withdrawn.
  void drop();
  // The pictures that a newer one replaced before they could be brought.
  std::int64_t skipped() const;

 private:
  void run();

  struct Offered {
    Picture picture;
    double stamp = 0;
    Clock::time_point came;
  };

  FrameFeed& feed_;
  const Brought brought_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Offered waiting_;
  bool busy_ = false;  // a picture is being brought
  bool stopping_ = false;
  std::int64_t skipped_ = 0;
  std::thread thread_;  // last: starts once everything above is set
};
