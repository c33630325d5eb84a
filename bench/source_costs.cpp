/*
 * Times the sources one after another: first drawing the test pattern, then decoding, fitting and
 * frozen-checking a 1080p clip in MJPG and another in H.264. Each clip is written to /tmp, played
 * once through decodeWithCheck and deleted. One frame buffer serves all the runs, and a clip that
 * can't be made or opened leaves its figures at 0.
 */
#include "source_costs.h"

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include "support/process.h"

#include "live/frozen.h"
#include "sources/pattern.h"
#include "sources/video_source.h"
#include "wire.h"

using Clock = std::chrono::steady_clock;

namespace {

// The division is done on a double, so 500 ms over 2000 frames gives 0.25 ms and not 0.
double millisecondsSince(Clock::time_point start, int frames) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames;
}

// Decodes and fits every picture of clip, and runs the frozen-picture check
// on each as the live source does, right after it: the ms of each a picture.
struct Decoded {
  double decode = 0;
  double check = 0;
};
Decoded decodeWithCheck(const std::string& clip, cv::Mat& frame) {
  const SourceSettings letterboxed;  // as frame-server takes a file by default
  std::string error;
  auto video = openVideoFile(clip, letterboxed, error);
  Decoded result;
  // A clip that doesn't open gives the same zeros as one without a picture.
  if (!video) {
    return result;
  }
  FrozenWatch watch(kFrozenAfterS);
  Clock::duration decoding{};
  Clock::duration checking{};
  int frames = 0;
  for (;;) {
    const auto start = Clock::now();
    // The call that finds the end of the clip leaves before the sums, so its time isn't spread
    // over the pictures.
    if (!video->next(frame)) {
      break;
    }
    // One reading of the clock ends the decode and starts the check, so no time falls between the
    // two sums.
    const auto decoded = Clock::now();
    watch.see(frame, std::nan(""), decoded);
    checking += Clock::now() - decoded;
    decoding += decoded - start;
    ++frames;
  }
  if (frames > 0) {
    result.decode = std::chrono::duration<double, std::milli>(decoding).count() / frames;
    result.check = std::chrono::duration<double, std::milli>(checking).count() / frames;
  }
  return result;
}

// Ten seconds of a camera's 1080p H.264 at 30 frames/s, a keyframe a second,
// a moving picture with noise, made by ffmpeg; empty without it.
std::string h264Clip() {
  char clip[] = "/tmp/vc-bench-1080p-XXXXXX.mp4";
  // The 4 is the length of ".mp4", which mkstemps keeps behind the letters it fills in. The file
  // exists from here on, so ffmpeg needs -y to write over it.
  close(mkstemps(clip, 4));
  Process ffmpeg("/usr/bin/ffmpeg",
                 {"-v", "error", "-y", "-f", "lavfi", "-i",
                  "testsrc2=size=1920x1080:rate=30,noise=alls=12:allf=t", "-t", "10", "-c:v",
                  "libx264", "-preset", "veryfast", "-g", "30", "-pix_fmt", "yuv420p", clip});
  const auto status = ffmpeg.waitForExit(std::chrono::minutes(5));
  if (!status || *status != 0) {
    unlink(clip);
    return {};
  }
  return clip;
}

}  // namespace

SourceCost measureSources() {
  SourceCost cost;
  cv::Mat frame(wire::kRows, wire::kColumns, CV_8UC3);
  PatternSource pattern;
  // One frame is drawn before the clock starts, which keeps the cost of a first call out of the
  // mean.
  pattern.next(frame);
  const int patternFrames = 2000;
  auto start = Clock::now();
  for (int i = 0; i < patternFrames; ++i) {
    pattern.next(frame);
  }
  cost.pattern = millisecondsSince(start, patternFrames);

  char clip[] = "/tmp/vc-bench-1080p-XXXXXX.avi";
  close(mkstemps(clip, 4));
  {
    // The writer has a block of its own: its destructor finishes the file, which must happen
    // before the clip is opened for reading. 60 pictures at 30 frames/s make two seconds.
    cv::VideoWriter writer(clip, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30,
                           cv::Size(1920, 1080));
    cv::Mat picture(1080, 1920, CV_8UC3);
    for (int i = 0; i < 60; ++i) {
      cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
      cv::GaussianBlur(picture, picture, cv::Size(9, 9), 0);
      writer.write(picture);
    }
  }
  const Decoded mjpg = decodeWithCheck(clip, frame);
  cost.decode1080p = mjpg.decode;
  cost.frozenCheckMjpg = mjpg.check;
  unlink(clip);
  const std::string h264 = h264Clip();
  if (!h264.empty()) {
    const Decoded decoded = decodeWithCheck(h264, frame);
    cost.decode1080pH264 = decoded.decode;
    cost.frozenCheckH264 = decoded.check;
    unlink(h264.c_str());
  }
  return cost;
}
