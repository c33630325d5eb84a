// The status line of a connection: once a second, frames sent, frames/s and
// MB/s, overwritten in place on a terminal and one line a second otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class Progress {
 public:
  Progress(std::string client, bool enabled);

  // Cheap enough to call after every send: prints at most once a second.
  void update(std::int64_t frames, std::int64_t bytes);

  // Clears an overwritten line, so that the connection's last line stands alone.
  void finish() const;

 private:
  using Clock = std::chrono::steady_clock;
  std::string client_;
  bool enabled_;
  bool terminal_;
  bool shown_ = false;
  Clock::time_point last_;
  std::int64_t lastFrames_ = 0;
  std::int64_t lastBytes_ = 0;
};
