#include "pacer.h"

#include <chrono>
#include <cmath>

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace

Pacer::Pacer(FrameSource& source, FrameFeed& feed, const Options& options)
    : source_(source),
      feed_(feed),
      fps_(options.fps),
      ownClock_(!options.fpsGiven && options.fps > 0),
      loop_(options.loop),
      thread_(&Pacer::run, this) {}

Pacer::~Pacer() {
  thread_.join();
}

void Pacer::run() {
  Clock::time_point start;
  std::int64_t k = 0;  // frames since the clock started
  bool paused = true;
  // The source's own timestamps, made to run on across a loop: offset is
  // added to each, and gap is the last step between two of them.
  double offset = 0;
  double previous = std::nan("");
  double first = std::nan("");
  double gap = fps_ > 0 ? 1 / fps_ : 0;
  std::int64_t given = 0;  // frames the source gave
  for (;;) {
    if (!feed_.waitForDemand(fps_ <= 0, paused)) {
      return;
    }
    FrameFeed::Frame* frame = feed_.claim();
    if (paused) {
      start = Clock::now();
      k = 0;
      first = std::nan("");
      paused = false;
    }

    // No viewer reads this buffer: it is neither the newest nor being sent.
    bool ok = source_.next(frame->image);
    if (!ok && loop_ && given > 0 && !source_.failed() && source_.rewind()) {
      ok = source_.next(frame->image);
    }
    if (!ok) {
      // A source that never gave a frame has failed, whatever it said.
      const std::string problem = source_.problem();
      feed_.finish(source_.failed() || given == 0,
                   given == 0 && !source_.failed()
                       ? "the source gave no frame" + (problem.empty() ? "" : ": " + problem)
                       : problem);
      return;
    }
    ++given;

    if (fps_ > 0) {
      // Late frames do not add up: each is due at a time fixed from the start.
      Clock::time_point due = start + seconds(static_cast<double>(k) / fps_);
      const double stamp = source_.timestamp();
      if (ownClock_ && std::isfinite(stamp)) {
        double at = stamp + offset;
        if (std::isfinite(previous) && at <= previous) {  // the source started again
          offset += previous + gap - at;
          at = previous + gap;
        }
        if (std::isfinite(previous)) {
          gap = at - previous;
        }
        previous = at;
        if (!std::isfinite(first)) {
          first = at;
        }
        due = start + seconds(at - first);
      }
      if (!feed_.sleepUntil(due)) {
        return;
      }
    }
    feed_.publish(frame);
    ++k;
  }
}
