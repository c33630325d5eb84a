#include "live/live_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "live/ceiling.h"

namespace {

std::string wholeSeconds(std::chrono::steady_clock::duration length) {
  return std::to_string(std::lround(std::chrono::duration<double>(length).count())) + " s";
}

}  // namespace

LiveSource::LiveSource(LiveOpener opener, FrameFeed& feed, const LiveSettings& settings,
                       Console& console, const Stop& stop)
    : opener_(std::move(opener)),
      feed_(feed),
      console_(console),
      stop_(stop),
      giveUpAfterS_(settings.giveUpAfterS),
      holdDamaged_(settings.holdDamaged),
      lostSince_(Clock::now()),
      retry_(RetryPolicy::Seconds(std::lround(settings.loginRetryS))),
      thread_(&LiveSource::run, this) {}

LiveSource::~LiveSource() {
  thread_.join();
}

void LiveSource::run() {
  for (;;) {
    std::string why;
    bool refusedLogin = false;
    gaveNoPictures_ = false;
    std::unique_ptr<LiveInput> input = opener_.open(why, refusedLogin);
    if (stop_.requested()) {
      return;
    }
    if (input) {
      if (!stream(*input, why)) {
        return;
      }
      // The last frame is from before the loss: nobody who comes now is shown it.
      feed_.withdraw();
      input.reset();
      if (!opener_.reopenable) {
        console_.line(retryLines::lost(why) + "; " + opener_.name + " cannot be opened again");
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
  FrameFeed::Frame* buffer = feed_.claim();
  bool waiting = true;  // for the first picture of this opening, or after a silence
  catchUp_.restart();
  for (;;) {
    switch (input.wait(why)) {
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
    if (waiting) {
      waiting = false;
      sayLive(input.describe(), now);
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      lostSince_ = now;  // should it be lost now, it was lost from here
    }
    noteKeyframes(input.keyframeInterval());
    if (late(input, now)) {
      continue;
    }
    if (noteDamage(input.damaged()) && holdDamaged_) {
      continue;  // the viewers keep the last whole picture
    }
    if (ceiling.admit(now)) {
      input.take(buffer->image);
      feed_.publish(buffer);
      buffer = feed_.claim();
      const std::lock_guard<std::mutex> lock(mutex_);
      ++given_.frames;
    }
  }
}

void LiveSource::sayLost(const std::string& why) {
  if (phase_ == Phase::kLost) {
    return;
  }
  feed_.withdraw();
  console_.line((phase_ == Phase::kLive ? retryLines::lost(why) : retryLines::notAvailable(why)) +
                retryLines::waitingForIt());
  setPhase(Phase::kLost, why);
}

void LiveSource::sayWaitingForKeyframe() {
  console_.line(
      "source waiting for the stream's first keyframe: its packets come, and a "
      "camera may send one only every few seconds (--keyframe-wait)");
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    waitingSince_ = Clock::now();
  }
  setPhase(Phase::kWaitingForKeyframe);
}

void LiveSource::sayLive(const std::string& picture, Clock::time_point now) {
  const std::string describe = picture.empty() ? "" : ": " + picture;
  const std::string after = " after " + wholeSeconds(now - lostSince_);
  const bool waited = phase_ == Phase::kLost || phase_ == Phase::kWaitingForKeyframe;
  console_.line(everLive_ ? "source back" + after + describe
                          : "source live" + (waited ? after : "") + describe);
  everLive_ = true;
  retry_.reset();
  setPhase(Phase::kLive);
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
  const std::lock_guard<std::mutex> lock(mutex_);
  keyframeInterval_ = interval;
}

bool LiveSource::late(LiveInput& input, Clock::time_point now) {
  const bool wasCatchingUp = !catchUp_.caughtUp();
  const bool late = catchUp_.late(input.timestamp(), now);
  if (wasCatchingUp && catchUp_.caughtUp() && catchUp_.skipped() > 0) {
    const std::int64_t skipped = catchUp_.skipped();
    console_.line("source caught up with the live picture: skipped " + std::to_string(skipped) +
                  (skipped == 1 ? " picture" : " pictures") +
                  " that came late, held back while it opened");
  }
  return late;
}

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

bool LiveSource::gaveUp(const std::string& why) {
  const auto lostFor = Clock::now() - lostSince_;
  if (giveUpAfterS_ <= 0 || lostFor < std::chrono::duration<double>(giveUpAfterS_)) {
    return false;
  }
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
  if (refusedLogin && why != why_) {
    console_.line(
        "source refused the login (is the user name, password or passphrase in the "
        "source right?): " +
        why + next);
  } else if (phase_ == Phase::kLive ||
             ((phase_ == Phase::kOpening || phase_ == Phase::kWaitingForKeyframe) && !everLive_)) {
    console_.line((gaveNoPictures_          ? "source gives no pictures: " + why
                   : phase_ == Phase::kLive ? retryLines::lost(why)
                                            : retryLines::notAvailable(why)) +
                  next);
  } else if (why != why_) {  // one line for each new reason, not for each try
    console_.line((everLive_ ? retryLines::lost(why, true) : retryLines::notAvailable(why, true)) +
                  next);
  }
  setPhase(Phase::kLost, why);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    retryAt_ = now + std::chrono::seconds(delay);
  }
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(delay));
  if (giveUpAfterS_ > 0) {
    const auto left = std::chrono::duration<double>(giveUpAfterS_) - lostFor;
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                              std::chrono::milliseconds(1));
  }
  if (stop_.waitFor(wait)) {
    return false;
  }
  return !gaveUp(why);
}

void LiveSource::setPhase(Phase phase, const std::string& why) {
  const std::lock_guard<std::mutex> lock(mutex_);
  phase_ = phase;
  why_ = why;
}

Producer::Given LiveSource::given() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return given_;
}

std::string LiveSource::status(const Given& lately, double seconds) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Clock::now();
  char rate[48] = "";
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
      return std::string("source live, ") + rate +
             (damaged > 0 ? ", " + std::to_string(damaged) + " damaged" : std::string()) + every;
    case Phase::kLost:
      break;
  }
  const auto retry = std::max(Clock::duration::zero(), retryAt_ - now);
  return std::string(everLive_ ? "source lost " : "source not available for ") +
         wholeSeconds(now - lostSince_) + (everLive_ ? " ago" : "") + ": " + why_ +
         (retryAt_ > now ? retryLines::tryingAgainIn(wholeSeconds(retry)) : std::string());
}
