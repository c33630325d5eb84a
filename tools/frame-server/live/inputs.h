// What a live source reads: a stream at a URL (FFmpeg's libraries), a camera
// (the capture library, a loadable part), or raw frames from a pipe or a file.
#pragma once

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sources/source.h"
#include "stop.h"

// What the command line says of a live source: how it is opened and read,
// and what is done when it is lost or damaged.
struct LiveSettings {
  SourceSettings source;
  std::optional<double> fps;  // a ceiling; none: no ceiling, but kPacedFps for raw input
  std::string rtspTransport = "tcp";
  double sourceTimeoutS = 0;        // a source that sends nothing this long is lost
  double keyframeWaitS = 0;         // a stream waited for this long for its first keyframe
  bool showBeforeKeyframe = false;  // pictures before the first keyframe, built on gray
  bool holdDamaged = false;         // damaged pictures are not sent: the last whole one stays
  double giveUpAfterS = 0;          // lost this long, the source ends the server; 0: never
  double loginRetryS = 0;           // between two tries of a source that refused the login
  double frozenAfterS = 0;          // a picture unchanged this long is frozen; 0: never
};

class LiveInput {
 public:
  // kNoPictures: lost, though bytes come: none of them decodes to a picture.
  // kWaitingForKeyframe: a stream's packets come, but no keyframe yet, and
  // the same input goes on.
  enum class Wait { kPicture, kSilent, kWaitingForKeyframe, kLost, kNoPictures, kStopped };

  virtual ~LiveInput() = default;

  // Waits for the next picture, no longer than the source timeout. kSilent:
  // nothing came, but the same input can go on (a pipe); kLost: the input
  // ended, failed or fell silent for good and must be opened again. why says
  // which.
  virtual Wait wait(std::string& why) = 0;

  // Puts the picture that wait() gave into frame (960x540 CV_8UC3).
  virtual void take(cv::Mat& frame) = 0;

  // The picture that wait() gave, kept apart from the input: its call puts
  // it into a frame as take() does, on another thread, while wait() goes on,
  // and after the input has gone too.
  using Kept = std::function<void(cv::Mat& frame)>;
  virtual Kept keep();

  // What it is, for the log, as "h264 1920x1080, 30 frames/s, decoded on 1
  // thread".
  virtual std::string describe() const { return {}; }
  // What it decodes, and on how many threads, as "h264 3840x2160 on 2 frame
  // threads"; empty for what is not decoded.
  virtual std::string decoding() const { return {}; }

  // Whether the picture that wait() gave is damaged: made of a stream that
  // lost data, as a network stream may. Cameras and raw frames never are.
  virtual bool damaged() const { return false; }

  // When the picture that wait() gave is due, in seconds on the stream's own
  // clock; NaN where it has none.
  virtual double timestamp() const { return std::nan(""); }

  // The stream's own time between its last two keyframes, 0 where unknown.
  virtual double keyframeInterval() const { return 0; }

  // The bytes of the stream read so far (for a network stream, its packets'
  // payload), 0 where none are counted.
  virtual std::int64_t bytesRead() const { return 0; }
};

// How the live source named on the command line is opened, again and again.
struct LiveOpener {
  std::string name;        // for the log: the URL, the camera, standard input
  bool reopenable = true;  // standard input is not
  double ceilingFps = 0;   // the --fps ceiling, 0 for none
  // Null when it does not open, with why, and refusedLogin set if the source
  // refused the login.
  std::function<std::unique_ptr<LiveInput>(std::string& why, bool& refusedLogin)> open;
};

// Fills opener for the source, which the command line's check has found well
// formed. False, with error, for what no retry mends: a camera that no
// device has, a path that is missing (each unless --wait-for-source).
bool makeLiveOpener(const LiveSettings& settings, const Stop& stop, LiveOpener& opener,
                    std::string& error);
