#include "sources/keyframe_watch.h"

#include <algorithm>
#include <cstdio>

#include "text_helpers.h"

namespace {

// A live stream's packets that come with no picture yet are said to wait for
// a keyframe once they have come this long.
constexpr std::chrono::seconds kTellWaitingAfter{1};

}  // namespace

KeyframeWatch::KeyframeWatch(const Settings& settings, Clock::time_point openedAt)
    : settings_(settings), openedAt_(openedAt), picturedAt_(openedAt) {}

void KeyframeWatch::packet() {
  packetCame_ = true;
  packetSincePicture_ = true;
}

void KeyframeWatch::keyframe(std::int64_t pts, double secondsPerTick, Clock::time_point now) {
  // The parts of a keyframe that comes in several packets share its time.
  if (keyframeCame_ && pts > keyframePts_) {
    intervalS_ = static_cast<double>(pts - keyframePts_) * secondsPerTick;
  }
  if (!keyframeCame_ || pts > keyframePts_) {
    keyframePts_ = pts;
  }
  if (!keyframeCame_ && !picturedOnce_) {
    picturedAt_ = now;  // its picture has the timeout from here on
  }
  keyframeCame_ = true;
}

void KeyframeWatch::dataMissing() {
  // The demuxer's parser hands the mark on with the picture that it finishes
  // on the damaged packet, which may be the one before the damaged one.
  toMark_ = 2;
}

void KeyframeWatch::packetRefused() {
  if (picturedOnce_) {
    toMark_ = std::max(toMark_, 1);
  }
}

bool KeyframeWatch::picture(bool flagged, bool key, Clock::time_point now) {
  const bool marked = flagged || toMark_ > 0;
  toMark_ = std::max(toMark_ - 1, 0);
  // What refers to a damaged picture carries its damage on, up to the next
  // keyframe that decodes whole; a picture before the stream's first keyframe
  // is built on gray.
  damaged_ = marked || (damaged_ && !key) || (settings_.showBeforeKeyframe && !keyframeCame_);
  picturedOnce_ = true;
  packetSincePicture_ = false;
  picturedAt_ = now;
  return damaged_;
}

KeyframeWatch::Verdict KeyframeWatch::judge(Clock::time_point now) {
  if (settings_.timeoutS <= 0) {
    return Verdict::kGoOn;
  }
  // Bytes come, so the reads' deadline never ends the wait: a stream that
  // decodes to nothing is lost all the same. But one that has not had its
  // first keyframe yet is waiting for it, and cameras send one only every so
  // many seconds: it is waited for, up to the keyframe wait.
  const bool beforeKeyframe = !picturedOnce_ && !keyframeCame_ && packetCame_;
  if (beforeKeyframe && !toldWaiting_ && now - openedAt_ > kTellWaitingAfter) {
    toldWaiting_ = true;
    return Verdict::kWaitingForKeyframe;
  }
  const std::chrono::duration<double> longest(beforeKeyframe ? keyframeWait() : settings_.timeoutS);
  return now - picturedAt_ > longest ? Verdict::kNoPictures : Verdict::kGoOn;
}

std::string KeyframeWatch::noPictures() const {
  if (!packetSincePicture_) {
    return "packets came for " + secondsText(settings_.timeoutS) + ", and none could be read";
  }
  return keyframeCame_ || picturedOnce_ ? "packets came for " + secondsText(settings_.timeoutS) +
                                              ", and not one picture of them"
                                        : "packets came for " + secondsText(keyframeWait()) +
                                              ", and no keyframe among them (--keyframe-wait)";
}

double KeyframeWatch::keyframeWait() const {
  return std::max(settings_.timeoutS, settings_.keyframeWaitS);
}
