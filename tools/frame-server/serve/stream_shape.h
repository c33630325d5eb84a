// The shape of each connection's stream. The server that sites install
// sends every frame whole, in one send, until the source ends; a test build
// of the server is given a shape that misbehaves as its test asks (bytes
// before the first frame, frames in pieces with pauses, a number of frames,
// a byte where the stream stops).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "stop.h"
#include "wire.h"

class StreamShape {
 public:
  virtual ~StreamShape() = default;

  // Bytes of 0xFF sent before the first frame.
  virtual std::int64_t prefix() const { return 0; }
  // How much of a frame goes in one send, and the pause after each.
  virtual std::size_t piece() const { return wire::kFrameBytes; }
  virtual std::chrono::milliseconds pause() const { return std::chrono::milliseconds(0); }
  // How many frames a connection is sent; none: as many as the source has.
  virtual std::optional<std::int64_t> frames() const { return std::nullopt; }
  bool allFramesSent(std::int64_t sent) const { return frames() && sent >= *frames(); }
  // The byte offset, the prefix counted, where the stream stops; none: nowhere.
  virtual std::optional<std::int64_t> limit() const { return std::nullopt; }
  // The stream has reached its limit after sent bytes: does what is done
  // there, and says how the connection ended.
  virtual std::string endAtLimit(int /*connection*/, std::int64_t /*sent*/,
                                 const Stop& /*stop*/) const {
    return {};
  }
};
