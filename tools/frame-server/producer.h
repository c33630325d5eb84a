// What fills the feed with frames, on a thread of its own: a source paced on
// the server's clock while it is watched (Pacer), or a live one read all the
// time (LiveSource). The thread starts with the producer, and ends once the
// feed is stopped or finished.
#pragma once

#include <cstdint>
#include <string>

class Producer {
 public:
  // What the source has given since the start, for the status's rates.
  struct Given {
    std::int64_t frames = 0;
    std::int64_t damaged = 0;  // pictures made of a stream that lost data
  };

  virtual ~Producer() = default;
  virtual Given given() const { return {}; }
  // Where the source stands, for the status ("source live, 29.9 frames/s"),
  // lately being what it gave in the last seconds; empty when the status has
  // nothing to say of it.
  virtual std::string status(const Given& lately, double seconds) const = 0;
};
