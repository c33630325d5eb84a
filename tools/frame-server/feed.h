// The frames that one source shares with every viewer. A producer (the pacer
// of a file, the pattern or raw input; or a live source's reader) fills a
// free buffer and publishes it as the newest frame; a viewer that is ready
// takes the newest whole frame, so a slow one skips frames and holds back
// nobody.
//
// The frames live in buffers made once, at the start, and used again: one
// being filled, the newest, and one for each viewer, the one it is sending.
#pragma once

#include <opencv2/core.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wake_up.h"

class FrameFeed {
 public:
  struct Frame {
    cv::Mat image;                                  // 960x540 BGR, continuous
    std::int64_t number = 0;                        // counts the source's frames from 0
    std::chrono::steady_clock::time_point arrived;  // from the source, set by the producer
    int users = 0;                                  // viewers sending it now
  };

  explicit FrameFeed(int maxViewers);
  ~FrameFeed();
  FrameFeed(const FrameFeed&) = delete;
  FrameFeed& operator=(const FrameFeed&) = delete;

  // --- The viewers' side.
  // A viewer starts and stops streaming.
  void join();
  void leave();
  // The newest frame numbered after the one last sent (-1: none yet), waiting
  // up to limit for it. kEnded once the source has ended and the viewer has
  // had its last frame, or on a stop; kWaiting when none came within limit.
  // A frame taken stays as it is until it is released.
  enum class Take { kFrame, kEnded, kWaiting };
  Take take(std::int64_t after, std::chrono::milliseconds limit, const Frame*& frame);
  void release(const Frame* frame);

  // --- The producer's side (one producer).
  // A buffer that no viewer reads; the producer's own until it publishes it.
  Frame* claim();
  // The buffer becomes the newest frame, numbered after the last one.
  void publish(Frame* frame);
  // The newest frame is out of date (its source was lost): nobody is given it.
  void withdraw();
  // No frame comes any more: the source ended (failed: it broke down) and
  // problem says what it said.
  void finish(bool failed, const std::string& problem);
  // For a source that runs only while it is watched: waits until a viewer
  // streams (and, as fast as taken, until the newest frame has been taken).
  // False on a stop. paused is set when no viewer streamed meanwhile.
  bool waitForDemand(bool asFastAsTaken, bool& paused);
  // Waits until when; false if a stop came first.
  bool sleepUntil(std::chrono::steady_clock::time_point when);

  // Ends every wait, for good.
  void stop();

  bool ended() const;
  // Readable once the source has ended: for a thread that waits in poll.
  int endedFd() const { return ended_.fd(); }
  std::int64_t published() const;  // frames put in so far
  bool failed() const;             // the source broke down rather than came to its end
  std::string problem() const;     // what the source said when it ended

 private:
  Frame* freeBuffer();  // neither the newest nor being sent; with the lock held

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Frame>> buffers_;
  Frame* newest_ = nullptr;
  bool newestTaken_ = false;
  std::int64_t published_ = 0;
  int viewers_ = 0;
  bool hasEnded_ = false;
  bool failed_ = false;
  std::string problem_;
  bool stopping_ = false;
  const WakeUp ended_;
};
