/*
 * A decoding thread runs produce() and fills ready_ with up to depth_ frames, while next() takes
 * them from the front. Buffers go round: next() puts the caller's old one into spare_, and
 * produce() decodes into it again. One mutex guards the queues and the end state, and once the
 * thread runs, only it calls inner_.
 */
#include "sources/ahead_source.h"

#include <cmath>
#include <utility>

#include "wire.h"

AheadSource::AheadSource(std::unique_ptr<FrameSource> inner, bool loop, std::size_t depth)
    : inner_(std::move(inner)),
      loop_(loop),
      depth_(depth),
      fps_(inner_->nativeFps()),
      timestamp_(std::nan("")),
      thread_(&AheadSource::produce, this) {}

// join() waits for a decode already under way, so inner_ outlives its last use.
AheadSource::~AheadSource() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void AheadSource::produce() {
  for (;;) {
    cv::Mat frame;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || ready_.size() < depth_; });
      if (stopping_) {
        return;
      }
      if (!spare_.empty()) {
        frame = spare_.back();
        spare_.pop_back();
      }
    }
    if (frame.empty()) {
      frame.create(wire::kRows, wire::kColumns, CV_8UC3);
    }
    // Decoded without the lock, so next() can take ready frames meanwhile.
    bool ok = inner_->next(frame);
    // One rewind and one more try; a source that failed is not started again.
    if (!ok && loop_ && !inner_->failed() && inner_->rewind()) {
      ok = inner_->next(frame);
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (ok) {
        ready_.push_back({frame, inner_->timestamp()});
      } else {
        ended_ = true;
        problem_ = inner_->problem();
        failed_ = inner_->failed();
      }
    }
    changed_.notify_all();
    if (!ok) {
      return;
    }
  }
}

bool AheadSource::next(cv::Mat& frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !ready_.empty() || ended_; });
  // Frames still queued are handed out before the end is reported.
  if (ready_.empty()) {
    return false;
  }
  // The caller's old buffer has gone out whole by now, so it is decoded into next.
  std::swap(frame, ready_.front().frame);
  timestamp_ = ready_.front().timestamp;
  const cv::Mat old = ready_.front().frame;
  ready_.pop_front();
  // A buffer of another shape, such as an empty one on a first call, is not kept for reuse.
  if (old.rows == wire::kRows && old.cols == wire::kColumns && old.type() == CV_8UC3 &&
      old.isContinuous()) {
    spare_.push_back(old);
  }
  lock.unlock();
  changed_.notify_all();
  return true;
}

std::string AheadSource::problem() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return problem_;
}

bool AheadSource::failed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}
