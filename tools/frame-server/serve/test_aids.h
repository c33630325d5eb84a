// The command line's test aids, for each connection on its own: bytes of
// 0xFF before the first frame, frames sent in pieces with pauses between
// them, a number of frames, and a byte offset (the prefix counts) where the
// stream stops: closed, reset or stalled there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "stop.h"

struct TestAidSettings {
  std::optional<std::int64_t> frames;
  std::int64_t chunk = 0;  // 0: a frame in one send
  int pauseMs = 0;
  std::int64_t prefix = 0;
  std::optional<std::int64_t> closeAfter;
  std::optional<std::int64_t> resetAfter;
  std::optional<std::int64_t> stallAfter;
};

class TestAids {
 public:
  enum class AtLimit { kClose, kReset, kStall };

  explicit TestAids(const TestAidSettings& options);

  std::int64_t prefix() const { return prefix_; }
  // How much of a frame goes in one send, and the pause after each.
  std::size_t piece() const { return piece_; }
  std::chrono::milliseconds pause() const { return pause_; }
  // Whether the connection has been sent all the frames it is to have.
  bool allFramesSent(std::int64_t frames) const { return frames_ && frames >= *frames_; }
  std::optional<std::int64_t> frames() const { return frames_; }
  // Where the stream stops, and how: the first of the offsets wins.
  std::optional<std::int64_t> limit() const { return limit_; }
  AtLimit atLimit() const { return atLimit_; }

  // The stream has reached its limit after sent bytes: does what the aid
  // says there (a reset once the bytes have arrived, a stall until the
  // client leaves), and says how the connection ended.
  std::string endAtLimit(int connection, std::int64_t sent, const Stop& stop) const;

 private:
  const std::int64_t prefix_;
  const std::size_t piece_;
  const std::chrono::milliseconds pause_;
  const std::optional<std::int64_t> frames_;
  std::optional<std::int64_t> limit_;
  AtLimit atLimit_ = AtLimit::kClose;
};
