/*
 * Times a source's frames and hands them to the feed from one thread. The pacer's loop waits for
 * demand, claims a buffer, has the source fill it, sleeps until the clock says the frame is due,
 * then publishes it. The clock works from a fixed start, set again after each pause, and the loop
 * ends when the feed says so or the source runs out.
 */
#include "pacer.h"

#include <cmath>

namespace {

PaceClock::Clock::duration seconds(double value) {
  return std::chrono::duration_cast<PaceClock::Clock::duration>(
      std::chrono::duration<double>(value));
}

}  // namespace

PaceClock::PaceClock(double fps, bool ownClock)
    : fps_(fps),
      ownClock_(ownClock),
      previous_(std::nan("")),
      first_(std::nan("")),
      gap_(1 / fps) {}

// previous_, offset_ and gap_ are kept, so the stamps run on across a pause; clearing first_ makes
// the next stamped frame due at start itself.
void PaceClock::restart(Clock::time_point start) {
  start_ = start;
  k_ = 0;
  first_ = std::nan("");
}

PaceClock::Clock::time_point PaceClock::due(double stamp) {
  Clock::time_point due = start_ + seconds(static_cast<double>(k_++) / fps_);
  if (ownClock_ && std::isfinite(stamp)) {
    double at = stamp + offset_;
    if (std::isfinite(previous_) && at <= previous_) {  // the source started again
      // Stamps 0, 0.04, 0.08 and then 0 again: offset_ grows by 0.08 + 0.04 - 0, so the repeated 0
      // counts as 0.12.
      offset_ += previous_ + gap_ - at;
      at = previous_ + gap_;
    }
    if (std::isfinite(previous_)) {
      gap_ = at - previous_;
    }
    previous_ = at;
    if (!std::isfinite(first_)) {
      first_ = at;
    }
    due = start_ + seconds(at - first_);
  }
  return due;
}

Pacer::Pacer(FrameSource& source, FrameFeed& feed, double fps, bool ownClock, bool loop,
             metrics::Registry& metrics)
    : source_(source),
      feed_(feed),
      metrics_(metrics),
      fps_(fps),
      ownClock_(ownClock),
      loop_(loop),
      thread_(&Pacer::run, this) {}

Pacer::~Pacer() {
  thread_.join();
}

void Pacer::run() {
  // With fps 0 the clock is never asked, but it divides by its rate, so it gets 1.
  PaceClock clock(fps_ > 0 ? fps_ : 1, ownClock_);
  bool paused = true;
  for (;;) {
    if (!feed_.waitForDemand(fps_ <= 0, paused)) {
      return;
    }
    FrameFeed::Frame* frame = feed_.claim();
    if (paused) {
      clock.restart(PaceClock::Clock::now());
      paused = false;
    }
    // No viewer reads this buffer: it is neither the newest nor being sent.
    if (!next(frame->image)) {
      return;
    }
    if (fps_ > 0 && !feed_.sleepUntil(clock.due(source_.timestamp()))) {
      return;
    }
    frame->arrived = PaceClock::Clock::now();
    feed_.publish(frame);
    metrics_.picture(false);
  }
}

bool Pacer::next(cv::Mat& frame) {
  bool ok = source_.next(frame);
  // One rewind per call, and only for a source that has given a frame, so an empty one cannot loop
  // for ever.
  if (!ok && loop_ && given_ > 0 && !source_.failed() && source_.rewind()) {
    ok = source_.next(frame);
  }
  if (ok) {
    ++given_;
    return true;
  }
  // A source that never gave a frame has failed, whatever it said.
  metrics_.setState(metrics::SourceState::kEnded);
  const std::string problem = source_.problem();
  feed_.finish(source_.failed() || given_ == 0,
               given_ == 0 && !source_.failed()
                   ? "the source gave no frame" + (problem.empty() ? "" : ": " + problem)
                   : problem);
  return false;
}
