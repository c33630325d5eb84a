// Decodes a source's frames on a thread of its own, a few frames ahead of the
// sender, so that a slow decode does not hold the stream back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sources/source.h"

class AheadSource : public FrameSource {
 public:
  // With loop, the inner source starts again at its end, on the decoding thread.
  AheadSource(std::unique_ptr<FrameSource> inner, bool loop, std::size_t depth = 3);
  ~AheadSource() override;
  AheadSource(const AheadSource&) = delete;
  AheadSource& operator=(const AheadSource&) = delete;

  // Hands over the next decoded frame, waiting for it if need be; frame then
  // holds one of this source's buffers, and its old buffer is used again.
  bool next(cv::Mat& frame) override;
  double nativeFps() const override { return fps_; }
  double timestamp() const override { return timestamp_; }
  std::string problem() const override;
  bool failed() const override;

 private:
  void produce();

  std::unique_ptr<FrameSource> inner_;
  const bool loop_;
  const std::size_t depth_;
  const double fps_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  struct Decoded {
    cv::Mat frame;
    double timestamp;
  };
  std::deque<Decoded> ready_;
  std::vector<cv::Mat> spare_;
  bool ended_ = false;
  bool stopping_ = false;
  std::string problem_;
  bool failed_ = false;
  double timestamp_;    // of the frame that next() handed over last
  std::thread thread_;  // last: starts once everything above is set
};
