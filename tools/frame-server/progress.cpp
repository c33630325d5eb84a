/*
 * Turns running totals of frames and bytes into rates for a status line on stderr, over the time
 * since the last line printed.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

Progress::Progress(std::string client, bool enabled)
    : client_(std::move(client)),
      enabled_(enabled),
      terminal_(isatty(STDERR_FILENO) == 1),
      last_(Clock::now()) {}

void Progress::update(std::int64_t frames, std::int64_t bytes) {
  if (!enabled_) {
    return;
  }
  const auto now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - last_).count();
  // Returning here leaves last_ and the totals alone, so the next line covers the whole stretch:
  // 45 frames over 1.5 s show as 30.0 frames/s.
  if (seconds < 1.0) {
    return;
  }
  const double fps = static_cast<double>(frames - lastFrames_) / seconds;
  const double megabytes = static_cast<double>(bytes - lastBytes_) / seconds / 1e6;
  // The trailing escape erases what a longer earlier line left behind.
  std::fprintf(stderr, "%sframe-server: %s: %lld frames sent, %.1f frames/s, %.1f MB/s%s",
               terminal_ ? "\r" : "", client_.c_str(), static_cast<long long>(frames), fps,
               megabytes, terminal_ ? "\033[K" : "\n");
  std::fflush(stderr);
  shown_ = true;
  last_ = now;
  lastFrames_ = frames;
  lastBytes_ = bytes;
}

void Progress::finish() const {
  if (terminal_ && shown_) {
    std::fputs("\r\033[K", stderr);
  }
}
