/*
 * Reads whole frames of raw bytes from a file, a pipe or standard input. openRawInput() opens the
 * input and finds out whether it can be started again; openRaw() wraps the descriptor in a
 * RawSource, whose next() fills a frame through readRawFrame(). That function adds up short reads
 * until a frame is complete, and its result tells a full frame from an end, a stop, silence or an
 * error. RawSource turns these into the message and the failure flag that hold until the next
 * call.
 */
#include "sources/raw_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "poll_timeout.h"
#include "sources/source.h"
#include "wire.h"

RawRead readRawFrame(int fd, unsigned char* frame, int timeoutMs, int stopFd, std::size_t& have,
                     std::string& error) {
  // have belongs to the caller and counts the bytes already in frame, so a call after kSilent can
  // carry on within the same frame.
  while (have < wire::kFrameBytes) {
    if (timeoutMs > 0 || stopFd >= 0) {
      pollfd wait[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      // Set anew for each read, so the timeout limits the silence between bytes, not the time a
      // whole frame takes.
      const auto deadline =
          timeoutMs > 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)
                        : std::chrono::steady_clock::time_point::max();
      const int ready = poll(wait, stopFd >= 0 ? 2 : 1, pollTimeout(deadline));
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      // Looked at before the input, so that a stop gets through even while bytes keep coming.
      if (stopFd >= 0 && (wait[1].revents & POLLIN) != 0) {
        return RawRead::kStopped;
      }
      if (ready == 0) {
        return RawRead::kSilent;
      }
    }
    // Asks for no more than this frame still lacks; the next frame's bytes stay in the input.
    const ssize_t got = read(fd, frame + have, wire::kFrameBytes - have);
    if (got == 0) {
      return RawRead::kEnd;
    }
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      error = std::string("read failed: ") + std::strerror(errno);
      return RawRead::kFailed;
    }
    have += static_cast<std::size_t>(got);
  }
  return RawRead::kFrame;
}

int openRawInput(const std::string& path, std::string& error, bool& seekable) {
  if (path == "-") {
    seekable = false;
    return STDIN_FILENO;
  }
  const std::string name = "raw:" + path;
  // Without O_NONBLOCK, the open of a pipe would wait for its writer, where
  // no stop could end the wait; reads wait for its bytes instead.
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    error = cannotOpen(name, path, errno);
    return -1;
  }
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  struct stat info {};
  // Only a regular file's size says how much will come; a pipe is let through and may turn out
  // short later.
  if (fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::size_t>(info.st_size) < wire::kFrameBytes) {
    error = name + " holds " + std::to_string(info.st_size) + " bytes, less than one frame of " +
            std::to_string(wire::kFrameBytes);
    return -1;
  }
  // lseek fails on a pipe. An input that does not stand at 0 counts as not seekable either, since
  // rewind() goes back to 0.
  seekable = lseek(fd.get(), 0, SEEK_CUR) == 0;
  return fd.release();
}

namespace {

class RawSource : public FrameSource {
 public:
  RawSource(int fd, std::string name, bool seekable, int stopFd)
      : fd_(fd), name_(std::move(name)), seekable_(seekable), stopFd_(stopFd) {}

  bool next(cv::Mat& frame) override {
    problem_.clear();
    failed_ = false;
    std::size_t have = 0;
    std::string error;
    // have starts at 0 for every frame, and the timeout of 0 sets no limit: a slow writer is
    // waited for until it sends, closes or the server stops.
    switch (readRawFrame(fd_.get(), frame.data, 0, stopFd_, have, error)) {
      case RawRead::kFrame:
        ++given_;
        return true;
      case RawRead::kStopped:
        return false;  // the server stops: no end of the source to tell
      case RawRead::kFailed:
        problem_ = name_ + ": " + error;
        failed_ = true;
        return false;
      default:
        break;
    }
    // given_ is not reset by rewind(), so this means that no whole frame ever came. A file of one
    // and a half frames gives one frame, then the warning below, with failed_ still false.
    if (given_ == 0) {
      problem_ =
          name_ + " ended before its first whole frame (" + std::to_string(have) + " bytes came)";
      failed_ = true;
    } else if (have > 0) {
      problem_ = "warning: " + name_ + " ended " + std::to_string(have) +
                 " bytes into a frame; those bytes were not sent";
    }
    return false;
  }

  bool rewind() override { return seekable_ && lseek(fd_.get(), 0, SEEK_SET) == 0; }
  std::string problem() const override { return problem_; }
  bool failed() const override { return failed_; }

 private:
  const RawDescriptor fd_;
  std::string name_;
  bool seekable_;
  const int stopFd_;
  std::string problem_;
  bool failed_ = false;
  std::int64_t given_ = 0;  // whole frames read since the start
};

}  // namespace

// Null when the input could not be opened, with the reason in error; otherwise the source takes
// over the descriptor.
std::unique_ptr<FrameSource> openRaw(const std::string& path, std::string& error, int stopFd) {
  bool seekable = false;
  const int fd = openRawInput(path, error, seekable);
  if (fd < 0) {
    return nullptr;
  }
  return std::make_unique<RawSource>(fd, path == "-" ? "standard input" : "raw:" + path, seekable,
                                     stopFd);
}
