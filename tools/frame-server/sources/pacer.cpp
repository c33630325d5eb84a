/*
 * Plays a source that is not live at its proper speed, on a thread of its own. The thread first
 * waits for the source if it could not be opened, then repeats: wait for demand, claim a buffer,
 * read a frame into it, sleep until it is due, publish it. The due time comes from the frame's own
 * stamp, or from a count at a fixed rate. The mutex covers fps_ and missing_, which status() and
 * fps() read from other threads.
 */
#include "sources/pacer.h"

#include <cmath>

#include "sources/open.h"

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

void PaceClock::restart(Clock::time_point start) {
  start_ = start;
  k_ = 0;
  first_ = std::nan("");
}

PaceClock::Clock::time_point PaceClock::due(double stamp) {
  // The count goes up for stamped frames as well, so a frame without a stamp still gets its place:
  // at 25 fps the fifth since the restart is due 4 / 25 = 0.16 s after it.
  Clock::time_point due = start_ + seconds(static_cast<double>(k_++) / fps_);
  if (ownClock_ && std::isfinite(stamp)) {
    double at = stamp + offset_;
    if (std::isfinite(previous_) && at <= previous_) {  // the source started again
      // Keeps time rising when stamps fall back, as after a rewind. With previous_ 10.00, gap_
      // 0.04, offset_ 0 and a stamp of 0, offset_ becomes 10.04 and the frame stands at 10.04; a
      // next stamp of 0.04 gives 10.08.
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

double pacedFps(std::optional<double> fps, const FrameSource* source) {
  if (fps) {
    return *fps;
  }
  return source != nullptr && source->nativeFps() > 0 ? source->nativeFps() : kPacedFps;
}

Pacer::Pacer(std::unique_ptr<FrameSource> source, std::string missing, Settings settings,
             FrameFeed& feed, Console& console, metrics::Registry& metrics, Clock::time_point since)
    : settings_(std::move(settings)),
      feed_(feed),
      console_(console),
      metrics_(metrics),
      since_(since),
      source_(std::move(source)),
      missing_(std::move(missing)) {
  if (source_) {
    fps_ = pacedFps(settings_.fps, source_.get());
  } else {
    console_.line(retryLines::notAvailable(missing_) + retryLines::waitingForIt(),
                  Event::kSourceLost);
  }
  // Started last, since run() uses the members set above at once.
  thread_ = std::thread(&Pacer::run, this);
}

Pacer::~Pacer() {
  // Nothing here tells the thread to stop: it leaves run() when a call on feed_ returns false or
  // the source ends.
  thread_.join();
}

std::string Pacer::status(const Given& /*lately*/, double /*seconds*/) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return fps_ ? std::string() : retryLines::notAvailable(missing_);
}

std::optional<double> Pacer::fps() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return fps_;
}

bool Pacer::waitForSource() {
  Clock::time_point tryAt = since_ + retry_.next(since_, since_);
  while (!source_) {
    if (!feed_.sleepUntil(tryAt)) {
      return false;
    }
    const Clock::time_point now = Clock::now();
    std::string error;
    metrics_.opened();
    // Opened without the mutex, so that a slow open does not hold up status() and fps().
    source_ = ::openSource(settings_.source, error, settings_.stopFd);
    if (source_) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - since_);
      console_.line(
          "source ready after " + std::to_string(waited.count()) + " s: " + settings_.source.source,
          Event::kSourceLive);
      metrics_.setState(metrics::SourceState::kLive);
      const std::lock_guard<std::mutex> lock(mutex_);
      fps_ = pacedFps(settings_.fps, source_.get());
      return true;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    // Only a changed reason is written, so repeated tries do not fill the log.
    if (error != missing_) {
      console_.line(retryLines::notAvailable(error, true), Event::kSourceLost);
      missing_ = error;
    }
    tryAt = now + retry_.next(since_, now);
  }
  return true;
}

void Pacer::run() {
  if (!waitForSource()) {
    return;
  }
  const double fps = *this->fps();
  // A rate of 0 means no pacing: due() is not called then, and the 1 merely keeps the clock from
  // dividing by zero.
  PaceClock clock(fps > 0 ? fps : 1, !settings_.fps.has_value());
  bool paused = true;
  for (;;) {
    if (!feed_.waitForDemand(fps <= 0, paused)) {
      return;
    }
    FrameFeed::Frame* frame = feed_.claim();
    if (paused) {
      // The first frame after a restart is due at the restart itself, so it goes out without a
      // wait.
      clock.restart(PaceClock::Clock::now());
      paused = false;
    }
    // No viewer reads this buffer: it is neither the newest nor being sent.
    if (!next(frame->image)) {
      return;
    }
    if (fps > 0 && !feed_.sleepUntil(clock.due(source_->timestamp()))) {
      return;
    }
    frame->arrived = PaceClock::Clock::now();
    feed_.publish(frame);
    metrics_.picture(false);
  }
}

bool Pacer::next(cv::Mat& frame) {
  FrameSource& source = *source_;
  bool ok = source.next(frame);
  // Rewinds only after at least one frame, and tries once: an empty source set to loop ends
  // instead of spinning.
  if (!ok && settings_.source.loop && given_ > 0 && !source.failed() && source.rewind()) {
    ok = source.next(frame);
  }
  if (ok) {
    ++given_;
    return true;
  }
  // A source that never gave a frame has failed, whatever it said.
  metrics_.setState(metrics::SourceState::kEnded);
  const std::string problem = source.problem();
  feed_.finish(source.failed() || given_ == 0,
               given_ == 0 && !source.failed()
                   ? "the source gave no frame" + (problem.empty() ? "" : ": " + problem)
                   : problem);
  return false;
}
