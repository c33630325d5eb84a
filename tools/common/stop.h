// A program's stop, asked for once (at SIGTERM, SIGINT) and seen by every
// thread: as a flag by those that check, and as a descriptor that becomes
// readable by those that wait in poll.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>

#include "poll_timeout.h"
#include "wake_up.h"

class Stop {
 public:
  void request() {
    requested_ = true;
    wakeUp_.raise();
  }
  bool requested() const { return requested_; }
  int fd() const { return wakeUp_.fd(); }

  // Waits up to limit; true if the stop came meanwhile.
  bool waitFor(std::chrono::milliseconds limit) const {
    pollfd wait{fd(), POLLIN, 0};
    return poll(&wait, 1, pollTimeout(std::chrono::steady_clock::now() + limit)) > 0 || requested_;
  }

 private:
  WakeUp wakeUp_;
  std::atomic<bool> requested_{false};
};
