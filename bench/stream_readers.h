// What the live jobs read streams with: ffmpeg decoding a stream into raw
// frames beside the server, and the delay of the frames that came; and the
// test-picture camera they read.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "marker.h"
#include "measure.h"
#include "settings.h"
#include "support/frames.h"
#include "support/live_sender.h"
#include "support/reader.h"

// A program whose standard output is raw 960x540 BGR frames (ffmpeg with
// -f rawvideo), read on a thread of its own: the frames' numbers and when each came.
class RawOutput {
 public:
  // inChild, if given, runs in the child too before the program starts.
  RawOutput(const std::string& program, const std::vector<std::string>& args,
            const std::function<void()>& inChild = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return;
    }
    const int writing = fds[1];
    process_ = std::make_unique<Process>(program, args, std::vector<std::string>{}, "/dev/null",
                                         [writing, inChild] {
                                           dup2(writing, 1);
                                           if (inChild) {
                                             inChild();
                                           }
                                         });
    close(writing);
    read_ = fds[0];
    thread_ = std::thread([this] { run(); });
  }
  ~RawOutput() {
    stop(*process_);
    thread_.join();
    close(read_);
  }
  RawOutput(const RawOutput&) = delete;
  RawOutput& operator=(const RawOutput&) = delete;

  std::vector<Seen> seen() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::size_t count() const { return count_; }
  pid_t pid() const { return process_->pid(); }

 private:
  void run() {
    std::vector<unsigned char> frame(kFrameBytes);
    for (;;) {
      std::size_t have = 0;
      while (have < frame.size()) {
        const ssize_t got = read(read_, frame.data() + have, frame.size() - have);
        if (got <= 0) {
          return;
        }
        have += static_cast<std::size_t>(got);
      }
      ++count_;
      const auto number = readMarker(frame.data(), kRowBytes);
      if (number) {
        const std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({*number, 0, Clock::now(), Clock::now()});
      }
    }
  }

  std::unique_ptr<Process> process_;
  int read_ = -1;
  std::atomic<std::size_t> count_{0};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// ffmpeg's arguments to decode url into raw BGR on its standard output,
// scaled to 960x540 if scale; probed as briefly as the server probes a live stream.
std::vector<std::string> ffmpegToRaw(const std::string& url, bool scale,
                                     const std::string& rtspTransport = "tcp");

// ffmpeg's arguments for a camera of its busy test picture (testsrc2, as a
// camera's picture costs to encode and decode): H.264 of size at 30 frames/s,
// GOP of 30, in MPEG-TS to destination (a udp:// URL with its options);
// encoderExtra: more of x264's settings.
std::vector<std::string> testPictureCamera(const std::string& size, const std::string& preset,
                                           const std::string& destination,
                                           const std::vector<std::string>& encoderExtra = {});

// The damaged pictures that the server's status lines counted ("source live,
// 29.0 frames/s, 3 damaged; ...").
long long damagedIn(const std::string& err);

// Delays from the sender's frame to when it came, in ms: the median and the 99th percentile.
std::pair<double, double> delays(const LiveSender& sender, const std::vector<Seen>& seen);

// What process pid did over the measure, counted by frames() once it has
// had a first frame and the warm-up has passed: frames a second, and its
// CPU ms per frame (0 where none came).
struct CpuPerFrame {
  double fps = 0;
  double ms = 0;
};
template <typename Frames>
CpuPerFrame cpuPerFrame(pid_t pid, Frames frames, const Settings& settings) {
  pollUntil([&] { return frames() > 0; }, std::chrono::seconds(30));
  pause(settings.warmup);
  const double cpu0 = cpuSeconds(pid);
  const std::size_t frames0 = frames();
  pause(settings.measure);
  const auto count = static_cast<double>(frames() - frames0);
  return {count / settings.measure, count > 0 ? (cpuSeconds(pid) - cpu0) * 1000 / count : 0};
}

// What taker (a Reader, a RawOutput) took over the measure, once it has had
// a first frame and the warm-up has passed.
template <typename Taker>
std::vector<Seen> takenOverTheMeasure(const Taker& taker, const Settings& settings) {
  pollUntil([&] { return !taker.seen().empty(); }, std::chrono::seconds(30));
  pause(settings.warmup);
  const std::size_t from = taker.seen().size();
  pause(settings.measure);
  const std::vector<Seen> seen = taker.seen();
  return {seen.begin() + static_cast<std::ptrdiff_t>(from), seen.end()};
}
