/*
 * Picks the frame source from the form of options.source and opens it: the test pattern, raw
 * frames from a file or standard input, a camera, or else a video file. RawSource reads fixed-size
 * frames straight into the caller's buffer and keeps the problem and failure of its latest next()
 * for the caller to ask about. Failures to open come back as null with the error text filled in.
 */
#include "source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pattern.h"
#include "video_source.h"
#include "wire.h"

namespace {

// Raw frames, passed through byte for byte.
class RawSource : public FrameSource {
 public:
  RawSource(int fd, std::string name, bool seekable)
      : fd_(fd), name_(std::move(name)), seekable_(seekable) {}
  ~RawSource() override {
    // Standard input belongs to the process and stays open; other descriptors are owned by this
    // object.
    if (fd_ != STDIN_FILENO) {
      close(fd_);
    }
  }
  RawSource(const RawSource&) = delete;
  RawSource& operator=(const RawSource&) = delete;

  bool next(cv::Mat& frame) override {
    // Cleared on each call, so problem() and failed() speak of the latest next() only.
    problem_.clear();
    failed_ = false;
    std::size_t have = 0;
    while (have < wire::kFrameBytes) {
      // A read may return less than asked for, as pipes often do, so the frame is gathered over
      // several reads.
      const ssize_t got = read(fd_, frame.data + have, wire::kFrameBytes - have);
      if (got == 0) {
        break;
      }
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        problem_ = name_ + ": read failed: " + std::strerror(errno);
        failed_ = true;
        return false;
      }
      have += static_cast<std::size_t>(got);
    }
    if (have == wire::kFrameBytes) {
      return true;
    }
    // A partial frame at the end is a warning, not a failure: failed_ stays false and the source
    // counts as ended.
    if (have > 0) {
      problem_ = "warning: " + name_ + " ended " + std::to_string(have) +
                 " bytes into a frame; those bytes were not sent";
    }
    return false;
  }

  bool rewind() override { return seekable_ && lseek(fd_, 0, SEEK_SET) == 0; }
  std::string problem() const override { return problem_; }
  bool failed() const override { return failed_; }

 private:
  int fd_;
  std::string name_;
  bool seekable_;
  std::string problem_;
  bool failed_ = false;
};

std::unique_ptr<FrameSource> openRaw(const std::string& path, const Options& options,
                                     std::string& error) {
  if (path == "-") {
    if (options.loop) {
      error = "--source -: standard input cannot be started again, so --loop does not go with it";
      return nullptr;
    }
    return std::make_unique<RawSource>(STDIN_FILENO, "standard input", false);
  }
  const std::string name = "raw:" + path;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + name + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat info {};
  // Only a regular file's size is checked, since a pipe's or a device's size does not tell how
  // many frames will come.
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::size_t>(info.st_size) < wire::kFrameBytes) {
    error = name + " holds " + std::to_string(info.st_size) + " bytes, less than one frame of " +
            std::to_string(wire::kFrameBytes);
    close(fd);
    return nullptr;
  }
  // Asking for the current position moves nothing and fails on a pipe; rewind() then returns false
  // for that source.
  const bool seekable = lseek(fd, 0, SEEK_CUR) == 0;
  return std::make_unique<RawSource>(fd, name, seekable);
}

}  // namespace

std::unique_ptr<FrameSource> openSource(const Options& options, std::string& error) {
  const std::string& source = options.source;
  if (source == "pattern") {
    return std::make_unique<PatternSource>();
  }
  if (source == "-") {
    return openRaw("-", options, error);
  }
  // Tests for a prefix: "raw:frames.bgr" opens frames.bgr. "raw:-" passes "-" on, which openRaw
  // takes as standard input.
  if (source.rfind("raw:", 0) == 0) {
    if (source.size() == 4) {
      error = "--source raw: needs a path, as in raw:frames.bgr";
      return nullptr;
    }
    return openRaw(source.substr(4), options, error);
  }
  if (source.rfind("camera:", 0) == 0) {
    return openCamera(source, options, error);
  }
  // A name that matches none of the forms above is taken as a video file.
  return openVideoFile(source, options, error);
}
