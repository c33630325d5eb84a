#include "source_costs.h"

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cstdlib>
#include <string>

#include "sources/pattern.h"
#include "sources/video_source.h"
#include "wire.h"

using Clock = std::chrono::steady_clock;

namespace {

double millisecondsSince(Clock::time_point start, int frames) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames;
}

}  // namespace

SourceCost measureSources() {
  SourceCost cost;
  cv::Mat frame(wire::kRows, wire::kColumns, CV_8UC3);
  PatternSource pattern;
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
    cv::VideoWriter writer(clip, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30,
                           cv::Size(1920, 1080));
    cv::Mat picture(1080, 1920, CV_8UC3);
    for (int i = 0; i < 60; ++i) {
      cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
      cv::GaussianBlur(picture, picture, cv::Size(9, 9), 0);
      writer.write(picture);
    }
  }
  const SourceSettings letterboxed;  // as frame-server takes a file by default
  std::string error;
  auto video = openVideoFile(clip, letterboxed, error);
  if (video) {
    int frames = 0;
    start = Clock::now();
    while (video->next(frame)) {
      ++frames;
    }
    if (frames > 0) {
      cost.decode1080p = millisecondsSince(start, frames);
    }
  }
  unlink(clip);
  return cost;
}
