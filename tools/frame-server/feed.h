// One source for every viewer. A thread of its own takes the source's frames
// on the source's clock (or, as fast as taken, whenever a viewer has taken
// the newest one) and puts each one on offer; a viewer that is ready is given
// the newest whole frame, so a slow one skips frames and holds back nobody.
//
// The frames live in buffers made once, at the start, and used again: one
// being filled, the newest, and one for each viewer, the one it is sending.
#pragma once

#include <opencv2/core.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "source.h"

class FrameFeed {
 public:
  struct Frame {
    cv::Mat image;            // 960x540 BGR, continuous
    std::int64_t number = 0;  // counts the source's frames from 0
    int users = 0;            // viewers sending it now
  };

  // Starts taking frames from source, which must outlive the feed, once a
  // viewer has joined.
  FrameFeed(FrameSource& source, const Options& options);
  ~FrameFeed();
  FrameFeed(const FrameFeed&) = delete;
  FrameFeed& operator=(const FrameFeed&) = delete;

  // A viewer starts and stops streaming. The source runs only while one does,
  // and its clock starts again when the first one comes after a pause.
  void join();
  void leave();

  // The newest frame numbered after the one last sent (-1: none yet), waiting
  // for it if need be; null once the source has ended and the viewer has had
  // its last frame. The frame stays as it is until it is released.
  const Frame* take(std::int64_t after);
  void release(const Frame* frame);

  bool ended() const;
  bool failed() const;          // the source broke down rather than came to its end
  std::string problem() const;  // what the source said when it ended

 private:
  void produce();
  Frame* freeBuffer();  // neither the newest nor being sent; with the lock held

  FrameSource& source_;
  const double fps_;
  const bool loop_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Frame>> buffers_;
  Frame* newest_ = nullptr;
  bool newestTaken_ = false;
  int viewers_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  std::string problem_;
  bool stopping_ = false;
  std::thread thread_;
};
