// Where the frames come from: what a source that is read when it is needed
// does, and what --source names. The sources themselves, and opening one by
// its name, are in the files beside this one.
#pragma once

#include <sys/types.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <memory>
#include <string>

// What a source paced on the server's clock (the pattern, raw frames) is sent
// at, unless --fps or a file's own timestamps say otherwise; raw input read
// live is held to it too.
constexpr double kPacedFps = 30;

// What the command line says of the source.
struct SourceSettings {
  std::string source;          // as --source names it
  bool live = false;           // --live: raw input is read all the time
  bool loop = false;           // a finite source starts again at its end
  bool stretch = false;        // other frame sizes fill the frame; otherwise letterboxed
  bool waitForSource = false;  // a source missing at the start is waited for, not an error
  double maxMegapixels = 40;   // a larger picture is refused before it is decoded
};

// A source that the server reads from when it needs a frame.
class FrameSource {
 public:
  virtual ~FrameSource() = default;

  // Puts the next frame into frame (960x540 CV_8UC3, continuous, allocated by
  // the caller). False when a finite source has no frame left, or has failed;
  // then problem() may say why.
  virtual bool next(cv::Mat& frame) = 0;

  // Starts a finite source again from its first frame; false if it cannot.
  virtual bool rewind() { return false; }

  // The source's own frame rate, 0 where it has none.
  virtual double nativeFps() const { return 0; }

  // When the frame that next() gave is due, in seconds on the source's own
  // clock (a video file's timestamps); NaN where the source has no clock.
  virtual double timestamp() const { return std::nan(""); }

  // True when the source broke down rather than came to its end.
  virtual bool failed() const { return false; }

  // What went wrong or was left over when next() last returned false.
  virtual std::string problem() const { return {}; }
};

// What --source names.
enum class SourceKind { kPattern, kStandardInput, kRawFile, kCamera, kUrl, kFile };
SourceKind kindOf(const std::string& source);

// A camera, a URL, or raw input read with --live: read all the time, from the
// start, and opened again when it is lost.
bool isLive(const SourceSettings& settings);

// The device of camera:N (index N, /dev/videoN) or camera:/dev/videoN (index
// -1); false if the source names none.
bool cameraDevice(const std::string& source, int& index, std::string& path);

// Why path could not be opened (errno error), in words an admin can act on:
// the error, and where a service's sandbox hides the path, which place it may
// read instead.
std::string cannotOpen(const std::string& name, const std::string& path, int error);

// Whether the file a source names may yet appear or become readable, so that
// --wait-for-source waits for it: a video file, an image or raw:PATH.
bool namesAFile(const std::string& source);

// The path of a video file or an image that source names (file:///x is /x).
std::string pathOfFile(const std::string& source);

// What a file of this mode is when it is no regular file, in words: "a
// folder", "a named pipe (FIFO)", "a character device" ...; empty for a
// regular file.
std::string notARegularFile(mode_t mode);
