// The test build's aids, for each connection on its own: bytes of 0xFF
// before the first frame, frames sent in pieces with pauses between them, a
// number of frames, and a byte offset (the prefix counts) where the stream
// stops: closed, reset or stalled there. The tests' frame server takes them
// on its command line; the server that sites install has none of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "serve/stream_shape.h"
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

// Their options, with a heading, for the end of the server's own table.
const std::vector<Option<TestAidSettings>>& testAidTable();

class TestAids : public StreamShape {
 public:
  enum class AtLimit { kClose, kReset, kStall };

  explicit TestAids(const TestAidSettings& settings);

  std::int64_t prefix() const override { return prefix_; }
  std::size_t piece() const override { return piece_; }
  std::chrono::milliseconds pause() const override { return pause_; }
  std::optional<std::int64_t> frames() const override { return frames_; }
  // Where the stream stops, and how: the first of the offsets wins.
  std::optional<std::int64_t> limit() const override { return limit_; }

  // A reset once the bytes have arrived, a stall until the client leaves,
  // or a close.
  std::string endAtLimit(int connection, std::int64_t sent, const Stop& stop) const override;

 private:
  const std::int64_t prefix_;
  const std::size_t piece_;
  const std::chrono::milliseconds pause_;
  const std::optional<std::int64_t> frames_;
  std::optional<std::int64_t> limit_;
  AtLimit atLimit_ = AtLimit::kClose;
};
