// What fills the feed with frames, on a thread of its own: a source paced on
// the server's clock while it is watched (Pacer), or a live one read all the
// time (LiveSource). The thread starts with the producer, and ends once the
// feed is stopped or finished.
#pragma once

#include <string>

class Producer {
 public:
  virtual ~Producer() = default;
  // Where the source stands, for the status ("source live, 29.9 frames/s");
  // empty when the status has nothing to say of it.
  virtual std::string status() const { return {}; }
};
