/*
 * Passes the newest frame from one producer to many viewers through a fixed pool of buffers, under
 * one mutex and one condition variable. The producer calls claim, fills the buffer without the
 * lock and calls publish; a viewer calls take, sends, and calls release. A buffer's users count
 * and newest_ together decide whether it may be filled again. The end of the source lets viewers
 * have the last frame first, while a stop ends every wait at once.
 */
#include "feed.h"

#include "wire.h"

FrameFeed::FrameFeed(int maxViewers) {
  // Each viewer sends from one buffer at most, one more holds the newest frame
  // and one more is being filled, so this many are always enough. They are
  // written once now, so that the server's memory stays as it starts.
  for (int i = 0; i < maxViewers + 2; ++i) {
    buffers_.push_back(std::make_unique<Frame>());
    buffers_.back()->image = cv::Mat::zeros(wire::kRows, wire::kColumns, CV_8UC3);
  }
}

FrameFeed::~FrameFeed() = default;

void FrameFeed::join() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++viewers_;
  }
  // Wakes a producer that waits in waitForDemand for its first viewer.
  changed_.notify_all();
}

void FrameFeed::leave() {
  const std::lock_guard<std::mutex> lock(mutex_);
  --viewers_;
}

FrameFeed::Take FrameFeed::take(std::int64_t after, std::chrono::milliseconds limit,
                                const Frame*& frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool ready = changed_.wait_for(lock, limit, [&] {
    return (newest_ != nullptr && newest_->number > after) || hasEnded_ || stopping_;
  });
  frame = nullptr;
  if (stopping_) {
    return Take::kEnded;
  }
  if (!ready) {
    return Take::kWaiting;
  }
  // Ready without a newer frame means that the source has ended. A newer one is still given out
  // after the end, so the last frame is not lost.
  if (newest_ == nullptr || newest_->number <= after) {
    return Take::kEnded;
  }
  // Counted under the lock, so freeBuffer passes this buffer over until release, even when it is
  // no longer the newest.
  ++newest_->users;
  frame = newest_;
  if (!newestTaken_) {
    newestTaken_ = true;
    lock.unlock();
    changed_.notify_all();  // as fast as taken, the next frame may come now
  }
  return Take::kFrame;
}

void FrameFeed::release(const Frame* frame) {
  const std::lock_guard<std::mutex> lock(mutex_);
  --const_cast<Frame*>(frame)->users;
}

// The buffer is not marked as taken: a second claim before publish can return the same one, which
// is why there may be only one producer.
FrameFeed::Frame* FrameFeed::claim() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return freeBuffer();
}

void FrameFeed::publish(Frame* frame) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The first frame gets 0, so a viewer that passes -1 receives it.
    frame->number = published_++;
    newest_ = frame;
    newestTaken_ = false;
  }
  changed_.notify_all();
}

void FrameFeed::withdraw() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Viewers already sending the frame keep it; its buffer is free again once they release it.
  newest_ = nullptr;
}

void FrameFeed::finish(bool failed, const std::string& problem) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    hasEnded_ = true;
    failed_ = failed;
    problem_ = problem;
  }
  changed_.notify_all();
  // Raised after the fields are set, so a thread woken through endedFd() finds ended() true.
  ended_.raise();
}

bool FrameFeed::waitForDemand(bool asFastAsTaken, bool& paused) {
  std::unique_lock<std::mutex> lock(mutex_);
  // paused is only ever set here; the caller has to clear it.
  if (viewers_ == 0) {
    paused = true;
  }
  changed_.wait(lock, [&] {
    return stopping_ || (viewers_ > 0 && (!asFastAsTaken || newest_ == nullptr || newestTaken_));
  });
  return !stopping_;
}

bool FrameFeed::sleepUntil(std::chrono::steady_clock::time_point when) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !changed_.wait_until(lock, when, [&] { return stopping_; });
}

void FrameFeed::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

bool FrameFeed::ended() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return hasEnded_;
}

std::int64_t FrameFeed::published() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return published_;
}

bool FrameFeed::failed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

std::string FrameFeed::problem() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return problem_;
}

FrameFeed::Frame* FrameFeed::freeBuffer() {
  // There always is one: see the constructor.
  for (const auto& buffer : buffers_) {
    // With 3 viewers there are 5 buffers: 3 being sent and the newest still leave one.
    if (buffer->users == 0 && buffer.get() != newest_) {
      return buffer.get();
    }
  }
  return nullptr;  // not reached
}
