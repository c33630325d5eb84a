// Takes a source's frames into the feed on the source's clock, on a thread
// of its own, for a source that runs only while it is watched: the test
// pattern, a file, raw input. Frame k goes out at start + k / fps, or, for a
// file with timestamps of its own, at start plus its timestamp, so that a
// variable frame rate plays as it was made. As fast as taken (fps 0), the
// next frame is made once a viewer has taken the newest. The clock starts
// again when a viewer comes after a pause.
#pragma once

#include <thread>

#include "feed.h"
#include "options.h"
#include "sources/source.h"

class Pacer {
 public:
  // source and feed must outlive the pacer.
  Pacer(FrameSource& source, FrameFeed& feed, const Options& options);
  ~Pacer();  // the feed must have been stopped or finished
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

 private:
  void run();

  FrameSource& source_;
  FrameFeed& feed_;
  const double fps_;
  const bool ownClock_;  // the source's timestamps set the pace
  const bool loop_;
  std::thread thread_;  // last: starts once everything above is set
};
