// A live source: a camera, a stream at a URL, or raw input with --live. A
// thread of its own reads it all the time, from the start, whether anyone
// watches or not, and puts each frame in the feed as the newest at once, so
// a frame never waits for a viewer and a viewer that comes late starts at the
// live picture. --fps, when given, is a ceiling.
//
// A source that ends, fails or falls silent is lost: its last frame is taken
// off offer, and it is opened again as the retry policy has it, while the
// viewers keep their connections. A stream that loses data gives damaged pictures until its next
// keyframe: they are counted, and with --damaged hold not sent. Pictures that
// come but have stopped changing for --frozen-after are frozen. The log says
// so once per state change, the metrics follow each change, and status()
// says where it stands. With --give-up-after, a source lost that long ends
// the server as a failure.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "console.h"
#include "feed.h"
#include "live/catch_up.h"
#include "live/fit_stage.h"
#include "live/frozen.h"
#include "live/inputs.h"
#include "metrics/registry.h"
#include "producer.h"
#include "retry.h"
#include "stop.h"

class LiveSource : public Producer {
 public:
  // feed, console, stop and metrics must outlive the source.
  LiveSource(LiveOpener opener, FrameFeed& feed, const LiveSettings& settings, Console& console,
             const Stop& stop, metrics::Registry& metrics);
  ~LiveSource() override;  // stop must have been requested
  LiveSource(const LiveSource&) = delete;
  LiveSource& operator=(const LiveSource&) = delete;

  Given given() const override;
  // Where the source stands, for the status, as "source live, 29.9 frames/s",
  // "source live, 29.9 frames/s, 12 damaged" (the pictures lately gave),
  // with what it decodes ("h264 1920x1080 on 1 thread"), or "source lost 8 s
  // ago: nothing came for 5 s; trying again in 2 s".
  std::string status(const Given& lately, double seconds) const override;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { kOpening, kWaitingForKeyframe, kLive, kLost };

  void run();
  // Reads the open input until it is lost; false on a stop.
  bool stream(LiveInput& input, std::string& why);
  // The input is lost or cannot be opened (refusedLogin: it refused the
  // login): says so, and waits for the next try. False when the server is to
  // stop or give up.
  bool retryAfter(const std::string& why, bool refusedLogin);
  // With --give-up-after, the source has been lost that long: the feed ends
  // as a failure, and true.
  bool gaveUp(const std::string& why);
  void setPhase(Phase phase, const std::string& why = {});
  // The lines of a change of phase: the stream silent (once), waiting for
  // its first keyframe, and live (or back) with what its picture is.
  void sayLost(const std::string& why);
  void sayWaitingForKeyframe();
  void sayLive(const LiveInput& input, Clock::time_point now);
  // Counts a damaged picture, with a line where the stream starts and stops
  // coming damaged; returns damaged.
  bool noteDamage(bool damaged);
  // The stream's keyframe interval, with a line once it is first known.
  void noteKeyframes(double interval);
  // What the input decodes on which threads, with a line where that changes
  // (its decoder takes the threads that its size needs once that is known).
  void noteDecoding(const LiveInput& input);
  // Whether a picture is late, with a line once the stream has caught up.
  bool late(const LiveInput& input, Clock::time_point now);
  // The picture just taken into frame: whether it has stopped changing, or
  // changes again, with a line for each. On the fit stage's thread: the
  // source's own thread touches frozen_ only while the stage is idle (before
  // its first offer, after a drop).
  void watchFrozen(const cv::Mat& frame, double stamp, Clock::time_point now);
  // What the metrics call the phase now.
  metrics::SourceState metricsState() const;

  const LiveOpener opener_;
  FrameFeed& feed_;
  Console& console_;
  const Stop& stop_;
  metrics::Registry& metrics_;
  const double giveUpAfterS_;
  const bool holdDamaged_;

  mutable std::mutex mutex_;
  Phase phase_ = Phase::kOpening;
  std::string why_;
  std::string decoding_;         // what the input decodes, on which threads
  Clock::time_point lostSince_;  // the last frame before the loss, or the start
  Clock::time_point retryAt_;
  Given given_;
  bool damagedRun_ = false;  // the last picture was damaged
  std::int64_t damagedInRun_ = 0;
  bool gaveNoPictures_ = false;  // the input now lost gave bytes, but no picture of them
  double keyframeInterval_ = 0;  // seconds, 0 while unknown
  CatchUp catchUp_;
  Clock::time_point waitingSince_;
  bool everLive_ = false;
  bool refusedLogin_ = false;  // the last try was refused the login
  FrozenWatch frozen_;         // the fit stage's, while it brings pictures
  bool frozenNow_ = false;     // for the status, with its start
  Clock::time_point frozenSince_;
  std::int64_t bytesCounted_ = 0;  // of the open input's, in the metrics
  RetryPolicy retry_;
  // Scales and publishes the pictures that the reader's thread decodes.
  FitStage fit_;
  std::thread thread_;  // last: starts once everything above is set
};
