// Raw 960x540 BGR frames from a file or a pipe, passed through byte for byte.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "descriptor.h"
#include "sources/source.h"

// Raw input's descriptor, closed with it; standard input stays open.
class RawDescriptor {
 public:
  explicit RawDescriptor(int fd) : fd_(fd), owned_(fd == STDIN_FILENO ? -1 : fd) {}
  int get() const { return fd_; }

 private:
  const int fd_;
  const Descriptor owned_;
};

// How a read of one whole frame came out.
enum class RawRead { kFrame, kEnd, kFailed, kSilent, kStopped };

// Reads the rest of one whole frame from fd into frame, of which have bytes
// have come already. With timeoutMs > 0, a wait for the next bytes that
// lasts longer is kSilent (and a later call goes on where this one stopped);
// stopFd (when not -1) ends a wait as kStopped. have counts the bytes of the
// frame that came, and error says what failed.
RawRead readRawFrame(int fd, unsigned char* frame, int timeoutMs, int stopFd, std::size_t& have,
                     std::string& error);

// "-" for standard input, or a path; error says what is wrong with it. A
// wait for the bytes of a pipe (its writer not there yet, or silent) ends
// when stopFd (when not -1) becomes readable: the server's stop.
std::unique_ptr<FrameSource> openRaw(const std::string& path, std::string& error, int stopFd = -1);

// The descriptor of raw input, opened for reading (standard input for "-"),
// or -1 with error; seekable is set for a file that can be read again. A
// named pipe with no writer yet does not hold the open: its bytes are
// waited for as they are read.
int openRawInput(const std::string& path, std::string& error, bool& seekable);
