/*
 * Fits decoded pictures into the feed's frames on a thread of its own, so that the caller of
 * offer() does not wait for that work. One slot, waiting_, holds the next picture, and a newer one
 * replaces it. The thread takes it, writes it into a claimed buffer, calls brought_ and publishes.
 */
#include "live/fit_stage.h"

#include <pthread.h>

#include <utility>

FitStage::FitStage(FrameFeed& feed, Brought brought)
    : feed_(feed), brought_(std::move(brought)), thread_(&FitStage::run, this) {}

FitStage::~FitStage() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void FitStage::offer(Picture picture, double stamp, Clock::time_point came) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.picture) {
      ++skipped_;
    }
    waiting_ = {std::move(picture), stamp, came};
  }
  changed_.notify_all();
}

// Once this returns, no picture offered before it can still be published. Called from brought_ it
// would wait forever, as that same thread clears busy_.
void FitStage::drop() {
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_.picture = nullptr;
  changed_.wait(lock, [this] { return !busy_; });
}

std::int64_t FitStage::skipped() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return skipped_;
}

void FitStage::run() {
  // Its name in top -H and in /proc, beside the decoder's threads.
  pthread_setname_np(pthread_self(), "frame-fit");
  for (;;) {
    Offered offered;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || waiting_.picture; });
      if (stopping_) {
        return;
      }
      offered = std::move(waiting_);
      waiting_.picture = nullptr;
      // Set under the same lock that empties the slot, so drop() cannot miss a picture between the
      // two.
      busy_ = true;
    }
    FrameFeed::Frame* buffer = feed_.claim();
    offered.picture(buffer->image);
    offered.picture = nullptr;  // what it kept of the decoder goes back at once
    buffer->arrived = offered.came;
    brought_(buffer->image, offered.stamp, offered.came);
    feed_.publish(buffer);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
    }
    changed_.notify_all();
  }
}
