/*
 * Keeps one live source going: a thread opens it, reads picture after picture and, after a loss,
 * tries again until a stop, a give-up or an input that cannot be reopened. In run(), stream()
 * covers one opening and retryAfter() the pause before the next. A picture passes the late, damage
 * and ceiling checks on that thread, then goes to fit_, whose own thread scales it, checks it for
 * a freeze and publishes it. mutex_ guards what status() and given() read; frozen_ is used by
 * fit_'s thread while pictures flow, so after a loss fit_.drop() must come before its restart.
 */
#include "live/live_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "live/ceiling.h"

namespace {

// Rounds to the nearest second: 0.4 s gives "0 s", and 2.5 s gives "3 s".
std::string wholeSeconds(std::chrono::steady_clock::duration length) {
  return std::to_string(std::lround(std::chrono::duration<double>(length).count())) + " s";
}

}  // namespace

LiveSource::LiveSource(LiveOpener opener, FrameFeed& feed, const LiveSettings& settings,
                       Console& console, const Stop& stop, metrics::Registry& metrics)
    : opener_(std::move(opener)),
      feed_(feed),
      console_(console),
      stop_(stop),
      metrics_(metrics),
      giveUpAfterS_(settings.giveUpAfterS),
      holdDamaged_(settings.holdDamaged),
      lostSince_(Clock::now()),
      frozen_(settings.frozenAfterS),
      retry_(RetryPolicy::Seconds(std::lround(settings.loginRetryS))),
      fit_(feed,
           [this](const cv::Mat& frame, double stamp, Clock::time_point arrived) {
             // Called before the lock is taken: watchFrozen() locks mutex_ itself, and a
             // std::mutex must not be locked twice by one thread.
             watchFrozen(frame, stamp, arrived);
             const std::lock_guard<std::mutex> lock(mutex_);
             ++given_.frames;
           }),
      thread_(&LiveSource::run, this) {}

// Requests no stop itself: the join lasts until run() returns, so unless the source has already
// ended, the Stop must have been requested first.
LiveSource::~LiveSource() {
  thread_.join();
}

void LiveSource::run() {
  for (;;) {
    std::string why;
    bool refusedLogin = false;
    gaveNoPictures_ = false;
    metrics_.opened();
    std::unique_ptr<LiveInput> input = opener_.open(why, refusedLogin);
    // Each input counts its bytes from its own opening, so the count already reported starts again
    // too.
    bytesCounted_ = 0;
    // Asked before the result is looked at, so that an opening cut short by a stop is not logged
    // as a failure.
    if (stop_.requested()) {
      return;
    }
    if (input) {
      if (!stream(*input, why)) {
        return;
      }
      // The last frame is from before the loss: nobody who comes now is shown it.
      fit_.drop();
      feed_.withdraw();
      // Closed before the pause in retryAfter(), so that the old input is not held open while the
      // next try is waited for.
      input.reset();
      if (!opener_.reopenable) {
        console_.line(retryLines::lost(why) + "; " + opener_.name + " cannot be opened again",
                      Event::kSourceLost);
        metrics_.setState(metrics::SourceState::kEnded);
        feed_.finish(true, "the source was lost: " + why);
        return;
      }
    }
    if (!retryAfter(why, refusedLogin)) {
      return;
    }
  }
}

bool LiveSource::stream(LiveInput& input, std::string& why) {
  Ceiling ceiling(opener_.ceilingFps);
  bool waiting = true;  // for the first picture of this opening, or after a silence
  catchUp_.restart();
  frozen_.restart();
  for (;;) {
    const LiveInput::Wait waited = input.wait(why);
    // bytesRead() is a running total, so only what came since the last call is added, whether or
    // not that call gave a picture.
    metrics_.received(input.bytesRead() - bytesCounted_);
    bytesCounted_ = input.bytesRead();
    switch (waited) {
      case LiveInput::Wait::kStopped:
        return false;
      case LiveInput::Wait::kLost:
        return true;
      case LiveInput::Wait::kNoPictures:
        gaveNoPictures_ = true;
        return true;
      case LiveInput::Wait::kSilent:
        // The same input goes on once the bytes come again.
        sayLost(why);
        waiting = true;
        // During a silence the limit is looked at only when wait() returns. With a timeout of 5 s
        // and a limit of 12 s, the checks come about 5, 10 and 15 s after the last picture, and
        // the third gives up.
        if (gaveUp(why)) {
          return false;
        }
        continue;
      case LiveInput::Wait::kWaitingForKeyframe:
        sayWaitingForKeyframe();
        continue;
      case LiveInput::Wait::kPicture:
        break;
    }
    const auto now = Clock::now();
    metrics_.picture(input.damaged());
    if (waiting) {
      waiting = false;
      // Must come before lostSince_ is moved to now below: the length of the loss is measured from
      // its old value.
      sayLive(input, now);
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      lostSince_ = now;  // should it be lost now, it was lost from here
    }
    noteKeyframes(input.keyframeInterval());
    noteDecoding(input);
    // Late pictures leave here, before the damage is noted, so they count in metrics_ but not in
    // given_.damaged.
    if (late(input, now)) {
      continue;
    }
    // noteDamage() stands first so that it runs for each picture that gets here; behind
    // holdDamaged_ it would count nothing while damaged pictures are sent on.
    if (noteDamage(input.damaged()) && holdDamaged_) {
      continue;  // the viewers keep the last whole picture
    }
    if (ceiling.admit(now)) {
      // Scaled on the stage's thread while the next one decodes.
      fit_.offer(input.keep(), input.timestamp(), now);
    }
  }
}

void LiveSource::sayLost(const std::string& why) {
  if (phase_ == Phase::kLost) {
    return;
  }
  // The order matters: without the drop first, a picture still being scaled could be published
  // after the withdrawal, and frozen_ could be restarted while fit_'s thread uses it.
  fit_.drop();
  feed_.withdraw();
  console_.line((phase_ == Phase::kLive ? retryLines::lost(why) : retryLines::notAvailable(why)) +
                    retryLines::waitingForIt(),
                Event::kSourceLost);
  if (phase_ == Phase::kLive) {
    metrics_.lost();
  }
  frozen_.restart();
  setPhase(Phase::kLost, why);
}

void LiveSource::sayWaitingForKeyframe() {
  console_.line(
      "source waiting for the stream's first keyframe: its packets come, and a "
      "camera may send one only every few seconds (--keyframe-wait)",
      Event::kSourceWaitingForKeyframe);
  {
    // Set before the phase, so that status() does not pair the new phase with an old start time.
    const std::lock_guard<std::mutex> lock(mutex_);
    waitingSince_ = Clock::now();
  }
  setPhase(Phase::kWaitingForKeyframe);
}

void LiveSource::sayLive(const LiveInput& input, Clock::time_point now) {
  const std::string picture = input.describe();
  const std::string describe = picture.empty() ? "" : ": " + picture;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Stored now so that noteDecoding(), called next for the same picture, finds no change and
    // logs nothing more.
    decoding_ = input.decoding();
  }
  const std::string after = " after " + wholeSeconds(now - lostSince_);
  const bool waited = phase_ == Phase::kLost || phase_ == Phase::kWaitingForKeyframe;
  console_.line(everLive_ ? "source back" + after + describe
                          : "source live" + (waited ? after : "") + describe,
                everLive_ ? Event::kSourceBack : Event::kSourceLive);
  everLive_ = true;
  // Only a picture resets the retry policy; a source that opens and then gives none does not.
  retry_.reset();
  setPhase(Phase::kLive);
}

void LiveSource::noteDecoding(const LiveInput& input) {
  std::string decoding = input.decoding();
  if (decoding == decoding_) {  // this thread alone writes it
    return;
  }
  console_.line("source decodes " + decoding + " from here on");
  const std::lock_guard<std::mutex> lock(mutex_);
  decoding_ = std::move(decoding);
}

void LiveSource::noteKeyframes(double interval) {
  if (interval <= 0) {
    return;
  }
  char every[64];
  std::snprintf(every, sizeof every, "a keyframe every %.1f s", interval);
  if (keyframeInterval_ <= 0) {
    console_.line(std::string("source has ") + every);
  }
  metrics_.keyframeInterval(interval);
  const std::lock_guard<std::mutex> lock(mutex_);
  keyframeInterval_ = interval;
}

// Runs on fit_'s thread, for pictures that reached a frame; those held back or skipped are not
// seen. status() runs on another thread and must not read frozen_ itself, so the result is copied
// under the lock, and only when it changes.
void LiveSource::watchFrozen(const cv::Mat& frame, double stamp, Clock::time_point now) {
  switch (frozen_.see(frame, stamp, now)) {
    case FrozenWatch::Change::kNone:
      return;
    case FrozenWatch::Change::kFroze:
      console_.line("source frozen: its pictures come, but have not changed for " +
                        wholeSeconds(now - frozen_.sameSince()) +
                        " (--frozen-after); the camera or its encoder may have stopped",
                    Event::kSourceFrozen);
      break;
    case FrozenWatch::Change::kMoving:
      console_.line("source moving again: its picture changes, after it had stayed the same",
                    Event::kSourceMovingAgain);
      break;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    frozenNow_ = frozen_.frozen();
    frozenSince_ = frozen_.sameSince();
  }
  metrics_.setState(metricsState());
}

bool LiveSource::late(const LiveInput& input, Clock::time_point now) {
  // Compared with the state after the call, this finds the one picture at which catching up ended,
  // so the line is logged once, and only if something was skipped.
  const bool wasCatchingUp = !catchUp_.caughtUp();
  const bool late = catchUp_.late(input.timestamp(), now);
  if (wasCatchingUp && catchUp_.caughtUp() && catchUp_.skipped() > 0) {
    const std::int64_t skipped = catchUp_.skipped();
    char behind[32];
    std::snprintf(behind, sizeof behind, "%.1f s", catchUp_.behind());
    console_.line("source caught up with the live picture: skipped " + std::to_string(skipped) +
                  (skipped == 1 ? " picture" : " pictures") + ", " + behind +
                  " of the stream, that came late, held back while it opened");
  }
  return late;
}

// Logs where a run of damage starts and ends, not each picture. For whole, damaged, damaged,
// damaged, whole, the second picture logs the start and the fifth logs "after 3 damaged pictures",
// before the count is cleared. Returns its argument unchanged.
bool LiveSource::noteDamage(bool damaged) {
  if (damaged != damagedRun_) {
    damagedRun_ = damaged;
    if (damaged) {
      console_.line(
          std::string("source damaged: pictures come with data lost; ") +
          (holdDamaged_ ? "holding the last whole picture" : "sending them as they come"));
    } else {
      console_.line("source whole again after " + std::to_string(damagedInRun_) +
                    " damaged pictures");
    }
    damagedInRun_ = 0;
  }
  if (damaged) {
    ++damagedInRun_;
    const std::lock_guard<std::mutex> lock(mutex_);
    ++given_.damaged;
  }
  return damaged;
}

// lostSince_ is the time of the last picture, or of construction if none came, so silence and
// failed openings add up to one loss. When this returns true the feed is finished, and the caller
// must end the thread.
bool LiveSource::gaveUp(const std::string& why) {
  const auto lostFor = Clock::now() - lostSince_;
  if (giveUpAfterS_ <= 0 || lostFor < std::chrono::duration<double>(giveUpAfterS_)) {
    return false;
  }
  metrics_.setState(metrics::SourceState::kEnded);
  feed_.finish(true, "gave up on the source after " + wholeSeconds(lostFor) + ": " + why);
  return true;
}

bool LiveSource::retryAfter(const std::string& why, bool refusedLogin) {
  if (gaveUp(why)) {
    return false;
  }
  const auto now = Clock::now();
  const auto lostFor = now - lostSince_;
  const int delay = static_cast<int>(retry_.next(lostSince_, now, refusedLogin).count());
  const std::string next = retryLines::tryingAgainIn(std::to_string(delay) + " s");
  // These branches compare with the why_ and phase_ of the try before, so they must come before
  // setPhase(), which overwrites both.
  if (refusedLogin && why != why_) {
    console_.line(
        "source refused the login (is the user name, password or passphrase in the "
        "source right?): " +
            why + next,
        Event::kSourceLoginRefused);
  } else if (phase_ == Phase::kLive ||
             ((phase_ == Phase::kOpening || phase_ == Phase::kWaitingForKeyframe) && !everLive_)) {
    console_.line((gaveNoPictures_          ? "source gives no pictures: " + why
                   : phase_ == Phase::kLive ? retryLines::lost(why)
                                            : retryLines::notAvailable(why)) +
                      next,
                  Event::kSourceLost);
  } else if (why != why_) {  // one line for each new reason, not for each try
    console_.line(
        (everLive_ ? retryLines::lost(why, true) : retryLines::notAvailable(why, true)) + next,
        Event::kSourceLost);
  }
  if (phase_ == Phase::kLive) {
    metrics_.lost();
  }
  // Set before setPhase(), whose metricsState() reads it to tell a refused login from a plain
  // loss.
  refusedLogin_ = refusedLogin;
  frozen_.restart();
  setPhase(Phase::kLost, why);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    retryAt_ = now + std::chrono::seconds(delay);
  }
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(delay));
  if (giveUpAfterS_ > 0) {
    const auto left = std::chrono::duration<double>(giveUpAfterS_) - lostFor;
    // Waits no longer than the time left before giving up. With a limit of 60 s, 55.5 s lost and a
    // delay of 10 s, it waits 4500 + 1 ms; the extra millisecond makes up for the cast's rounding
    // down, so that gaveUp() below finds the limit reached.
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                              std::chrono::milliseconds(1));
  }
  if (stop_.waitFor(wait)) {
    return false;
  }
  return !gaveUp(why);
}

// frozenNow_ is refreshed as well, since a restart of frozen_ would otherwise leave status() with
// the old answer.
void LiveSource::setPhase(Phase phase, const std::string& why) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    phase_ = phase;
    why_ = why;
    frozenNow_ = frozen_.frozen();
  }
  metrics_.setState(metricsState());
}

metrics::SourceState LiveSource::metricsState() const {
  switch (phase_) {
    case Phase::kOpening:
      return metrics::SourceState::kOpening;
    case Phase::kWaitingForKeyframe:
      return metrics::SourceState::kWaitingForKeyframe;
    case Phase::kLive:
      return frozen_.frozen() ? metrics::SourceState::kFrozen : metrics::SourceState::kLive;
    case Phase::kLost:
      break;
  }
  return refusedLogin_ ? metrics::SourceState::kLoginRefused : metrics::SourceState::kLost;
}

// A copy under the lock: fit_'s thread counts the frames, the reading thread the damaged ones.
Producer::Given LiveSource::given() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return given_;
}

std::string LiveSource::status(const Given& lately, double seconds) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Clock::now();
  char rate[48] = "";
  // 150 frames in 5 s give "30.0 frames/s"; a length of zero gives 0.0 instead of a division by
  // zero.
  std::snprintf(rate, sizeof rate, "%.1f frames/s",
                seconds > 0 ? static_cast<double>(lately.frames) / seconds : 0);
  const std::int64_t damaged = lately.damaged;
  char every[64] = "";
  if (keyframeInterval_ > 0) {
    std::snprintf(every, sizeof every, ", a keyframe every %.1f s", keyframeInterval_);
  }
  switch (phase_) {
    case Phase::kOpening:
      return "source opening";
    case Phase::kWaitingForKeyframe:
      return "source waiting for its first keyframe for " + wholeSeconds(now - waitingSince_);
    case Phase::kLive:
      if (frozenNow_) {
        return "source frozen for " + wholeSeconds(now - frozenSince_) +
               ": its picture does not change, " + rate;
      }
      return std::string("source live, ") + rate +
             (damaged > 0 ? ", " + std::to_string(damaged) + " damaged" : std::string()) + every +
             (decoding_.empty() ? std::string() : ", " + decoding_);
    case Phase::kLost:
      break;
  }
  const auto retry = std::max(Clock::duration::zero(), retryAt_ - now);
  // Reads "source lost 12 s ago: ..." if there ever was a picture, else "source not available for
  // 12 s: ...". The next try is named only while it lies ahead, not once the opening is under way.
  return std::string(everLive_ ? "source lost " : "source not available for ") +
         wholeSeconds(now - lostSince_) + (everLive_ ? " ago" : "") + ": " + why_ +
         (retryAt_ > now ? retryLines::tryingAgainIn(wholeSeconds(retry)) : std::string());
}
