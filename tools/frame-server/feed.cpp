#include "feed.h"

#include <chrono>

#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

FrameFeed::FrameFeed(FrameSource& source, const Options& options)
    : source_(source), fps_(options.fps), loop_(options.loop) {
  // Each viewer sends from one buffer at most, one more holds the newest frame
  // and one more is being filled, so this many are always enough. They are
  // written once now, so that the server's memory stays as it starts.
  for (int i = 0; i < options.maxViewers + 2; ++i) {
    buffers_.push_back(std::make_unique<Frame>());
    buffers_.back()->image = cv::Mat::zeros(wire::kRows, wire::kColumns, CV_8UC3);
  }
  thread_ = std::thread(&FrameFeed::produce, this);
}

FrameFeed::~FrameFeed() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void FrameFeed::join() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++viewers_;
  }
  changed_.notify_all();
}

void FrameFeed::leave() {
  const std::lock_guard<std::mutex> lock(mutex_);
  --viewers_;
}

const FrameFeed::Frame* FrameFeed::take(std::int64_t after) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(
      lock, [&] { return (newest_ != nullptr && newest_->number > after) || ended_ || stopping_; });
  if (newest_ == nullptr || newest_->number <= after) {
    return nullptr;
  }
  Frame* frame = newest_;
  ++frame->users;
  if (!newestTaken_) {
    newestTaken_ = true;
    lock.unlock();
    changed_.notify_all();  // as fast as taken, the next frame may come now
  }
  return frame;
}

void FrameFeed::release(const Frame* frame) {
  const std::lock_guard<std::mutex> lock(mutex_);
  --const_cast<Frame*>(frame)->users;
}

bool FrameFeed::ended() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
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
    if (buffer->users == 0 && buffer.get() != newest_) {
      return buffer.get();
    }
  }
  return nullptr;  // not reached
}

void FrameFeed::produce() {
  Clock::time_point start;
  std::int64_t k = 0;  // frames since the clock started
  std::int64_t number = 0;
  bool paused = true;
  for (;;) {
    Frame* frame = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (viewers_ == 0) {
        paused = true;
      }
      // As fast as taken, the next frame is made once a viewer has the newest.
      changed_.wait(lock, [&] {
        return stopping_ || (viewers_ > 0 && (fps_ > 0 || newest_ == nullptr || newestTaken_));
      });
      if (stopping_) {
        return;
      }
      frame = freeBuffer();
    }
    if (paused) {
      start = Clock::now();
      k = 0;
      paused = false;
    }

    // No viewer reads this buffer: it is neither the newest nor being sent.
    bool ok = source_.next(frame->image);
    if (!ok && loop_ && !source_.failed() && source_.rewind()) {
      ok = source_.next(frame->image);
    }
    if (!ok) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        failed_ = source_.failed();
        problem_ = source_.problem();
      }
      changed_.notify_all();
      return;
    }

    std::unique_lock<std::mutex> lock(mutex_);
    if (fps_ > 0) {
      // Frame k goes out at start + k / fps, so that late frames do not add up.
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(k) / fps_));
      if (changed_.wait_until(lock, due, [&] { return stopping_; })) {
        return;
      }
    }
    frame->number = number++;
    newest_ = frame;
    newestTaken_ = false;
    ++k;
    lock.unlock();
    changed_.notify_all();
  }
}
