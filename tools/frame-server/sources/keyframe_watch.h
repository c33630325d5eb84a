// What a stream's keyframes and pictures tell of it, as they come: how far
// apart its keyframes are; whether a live stream whose packets come is still
// waiting for its first keyframe, or is lost since none of it decodes; and
// which pictures are damaged, since data of them, or of a picture they are
// made from since the last keyframe, was lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class KeyframeWatch {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    // A live stream that gives no picture for this long is lost; 0 (a file)
    // for no judgement at all.
    double timeoutS = 0;
    // Before its first keyframe, a stream is waited for this long, or the
    // timeout if that is longer.
    double keyframeWaitS = 0;
    // Pictures before the first keyframe are shown, and each is damaged.
    bool showBeforeKeyframe = false;
  };

  KeyframeWatch(const Settings& settings, Clock::time_point openedAt);

  // A packet of the video came.
  void packet();
  // A keyframe's packet (or a part of it) came, stamped pts ticks of
  // secondsPerTick on the stream's clock.
  void keyframe(std::int64_t pts, double secondsPerTick, Clock::time_point now);
  // The demuxer saw the stream's data missing: the picture that its parser
  // finishes now, and the one after it, are damaged.
  void dataMissing();
  // The decoder could not use a packet: the next picture is damaged, once
  // there has been one (before it, the decoder is still finding its way into
  // a stream joined halfway).
  void packetRefused();
  // A picture decoded (flagged: the decoder says it is damaged itself; key:
  // it is a keyframe's): whether it is damaged.
  bool picture(bool flagged, bool key, Clock::time_point now);

  // Whether a live stream that gave no picture for a while goes on being
  // read; or, once, that it waits for its first keyframe; or is lost, with
  // noPictures() saying why. A stream whose bytes come but give no packet
  // of the video (random bytes, another kind of stream) waits for no keyframe.
  enum class Verdict { kGoOn, kWaitingForKeyframe, kNoPictures };
  Verdict judge(Clock::time_point now);
  std::string noPictures() const;

  bool keyframeCame() const { return keyframeCame_; }
  // The stream's own time between its last two keyframes, in seconds; 0
  // until two have come.
  double interval() const { return intervalS_; }

 private:
  // How long a stream with no keyframe yet is waited for.
  double keyframeWait() const;

  const Settings settings_;
  const Clock::time_point openedAt_;
  // The last picture; before the first, the first keyframe or the opening.
  Clock::time_point picturedAt_;
  bool picturedOnce_ = false;
  bool packetCame_ = false;  // since the opening
  bool packetSincePicture_ = false;
  bool keyframeCame_ = false;
  bool toldWaiting_ = false;
  std::int64_t keyframePts_ = 0;  // of the last keyframe
  double intervalS_ = 0;
  int toMark_ = 0;  // the next pictures to be marked damaged
  bool damaged_ = false;
};
