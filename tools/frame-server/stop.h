// The server's stop, asked for once (SIGTERM, SIGINT) and seen by every
// thread: as a flag by those that check, and as a descriptor that becomes
// readable by those that wait in poll.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

class Stop {
 public:
  Stop() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Stop() { close(fd_); }
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  void request() {
    requested_ = true;
    const std::uint64_t one = 1;
    // A full counter is readable already; nothing else can fail here.
    [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
  }
  bool requested() const { return requested_; }
  int fd() const { return fd_; }

  // Waits up to limit; true if the stop came meanwhile.
  bool waitFor(std::chrono::milliseconds limit) const {
    pollfd wait{fd_, POLLIN, 0};
    return poll(&wait, 1, static_cast<int>(limit.count())) > 0 || requested_;
  }

 private:
  const int fd_;
  std::atomic<bool> requested_{false};
};
