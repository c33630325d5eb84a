// One thread's word to another that waits in poll: an eventfd that is
// readable once raised, until it is cleared.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "descriptor.h"

class WakeUp {
 public:
  WakeUp() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // Makes fd() readable; raised again before it is cleared, it stays so.
  void raise() const {
    const std::uint64_t one = 1;
    // A full counter is readable already; nothing else can fail here.
    [[maybe_unused]] const ssize_t written = write(fd_.get(), &one, sizeof one);
  }
  // Makes fd() unreadable again, so that the next poll waits for the next raise.
  void clear() const {
    std::uint64_t raised = 0;
    [[maybe_unused]] const ssize_t taken = read(fd_.get(), &raised, sizeof raised);
  }
  int fd() const { return fd_.get(); }

 private:
  Descriptor fd_;
};
