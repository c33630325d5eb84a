// viewer-bench: the viewer side by side with a GStreamer pipeline and ffplay,
// on one private Xvfb, against the same frame-server, in one run. Then the
// frame server's own throughput beside a bare send loop, and what its sources
// cost a frame. Writes a Markdown table and a PNG chart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "pattern.h"
#include "support/process.h"
#include "support/x_display.h"
#include "video_source.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The three times are in seconds. measure also sets the throughput windows, a quarter of it each
// but at least 1 s; a latency of 0 leaves that part out. binaries is the folder that holds
// video-client and tools/frame-server/frame-server.
struct Settings {
  double warmup = 3;
  double measure = 10;
  double latency = 10;
  std::string markdown = "results.md";
  std::string chart = "results.png";
  std::string binaries = ".";
  bool viewers = true;  // --only server leaves the viewers out
};

// Nanoseconds on CLOCK_MONOTONIC, which the processes of one machine share and which setting the
// date does not move. Latency is this minus a time from the frame server's log, so the log has to
// use the same clock.
std::int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void pause(double secondsToWait) {
  std::this_thread::sleep_for(std::chrono::duration<double>(secondsToWait));
}

// Tries the folders of PATH in order. An empty result makes main leave that viewer out of the run.
std::string findProgram(const std::string& name) {
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin");
  for (std::string folder; std::getline(path, folder, ':');) {
    std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

std::string firstLineOf(const std::string& program, const std::vector<std::string>& args) {
  Process run(program, args);
  run.waitForExit(seconds(30));
  std::istringstream all(run.out() + run.err());
  std::string line;
  std::getline(all, line);
  return line;
}

// CPU time of a whole process, all its threads, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold spaces and parentheses, so the fields are counted from
  // the last ')'. A process that is gone gives an empty text and a result of 0.
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> field;
  for (std::string one; fields >> one;) {
    field.push_back(one);
  }
  // Fields 14 and 15 of the file (utime, stime) are 11 and 12 after the name.
  if (field.size() < 13) {
    return 0;
  }
  // Both are clock ticks: 200 + 50 ticks at 100 a second are 2.5 s.
  return static_cast<double>(std::stoll(field[11]) + std::stoll(field[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Name: value kB" line of a /proc file, in megabytes.
double procMegabytes(pid_t pid, const char* file, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) {
      // atof skips the blanks before the number and stops at the unit: "VmRSS:  204800 kB" gives
      // 200. A missing line or file gives 0.
      return std::atof(line.c_str() + std::strlen(name)) / 1024.0;
    }
  }
  return 0;
}

// The frame server's log: frame k of the connection and when its last byte went.
std::vector<std::int64_t> readFrameLog(const std::string& path) {
  std::vector<std::int64_t> sentAt;
  std::ifstream in(path);
  long long k = 0;
  long long ns = 0;
  while (in >> k >> ns) {
    // Only the next number in sequence is kept, so that sentAt[k] belongs to frame k. A line that
    // repeats an earlier number or skips ahead is passed over.
    if (static_cast<std::size_t>(k) == sentAt.size()) {
      sentAt.push_back(ns);
    }
  }
  return sentAt;
}

// Where sendsRequest is false, measureViewer starts the server with --no-request. command holds
// the program first and then its arguments, so it must not be empty.
struct Viewer {
  std::string name;
  bool sendsRequest;
  std::vector<std::string> command;
};

// Zeros and empty optionals stand for what was not measured: a run that ends early sets only the
// viewer, the rate and the problem. p50 and p99 are set together, and only at 30 frames/s; the
// pace figures need a rate above 0.
struct Result {
  std::string viewer;
  double rate = 0;  // the server's, 0 for as fast as taken
  double fps = 0;
  double viewerMsPerFrame = 0;
  double xMsPerFrame = 0;
  double rss = 0;
  double pss = 0;
  double rssGrowth = 0;
  std::optional<double> p50;
  std::optional<double> p99;
  std::size_t latencySamples = 0;
  // Pacing: how far the frames' send times stray from start + k / rate.
  std::optional<double> paceP99;
  std::optional<double> paceDrift;
  std::string problem;
};

// The nearest-rank percentile: the value at position ceil(p * n), counted from 1. Of 3 values, p =
// 0.5 gives ceil(1.5) = 2, the middle one. There must be at least one value and p must be above 0,
// since 1 is taken off the position. The values are a copy, so the caller's order survives the
// sort: measureViewer still needs its last stray afterwards.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t index =
      std::min(values.size() - 1,
               static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1);
  return values[index];
}

// Reads the frame number off the screen: finds the marker's finder block once,
// then polls the marker row and notes when each new number first shows.
class MarkerReader {
 public:
  explicit MarkerReader(XDisplay& display) : display_(display) {}

  // Captures the screen again and again until the finder block shows or the limit passes. The scan
  // starts kMarkerBits blocks from the left because the bit blocks lie left of the finder, so x_
  // cannot become negative.
  bool locate(std::chrono::milliseconds limit) {
    return pollUntil(
        [&] {
          const auto screen = display_.captureScreen(0, 0, 1600, 900);
          if (!screen) {
            return false;
          }
          for (int y = 0; y + kMarkerBlock <= screen->height; ++y) {
            for (int x = kMarkerBits * kMarkerBlock; x + kMarkerBlock <= screen->width; ++x) {
              // Three corners of one block must have the finder's colour. The first match from the
              // top is taken as the block's own corner, and read samples the middles of the blocks
              // from there.
              if (isFinder(screen->at(x, y)) && isFinder(screen->at(x + kMarkerBlock - 1, y)) &&
                  isFinder(screen->at(x, y + kMarkerBlock - 1))) {
                x_ = x - kMarkerBits * kMarkerBlock;
                y_ = y;
                return true;
              }
            }
          }
          return false;
        },
        limit);
  }

  // The number on show, if the marker reads cleanly.
  std::optional<unsigned> read() {
    // One row of pixels through the middle of the blocks is enough, which keeps a poll short. The
    // finder is checked again, so a marker that was covered or moved gives no number.
    const auto row =
        display_.captureScreen(x_, y_ + kMarkerBlock / 2, (kMarkerBits + 1) * kMarkerBlock, 1);
    if (!row || !isFinder(row->at(kMarkerBits * kMarkerBlock + kMarkerBlock / 2, 0))) {
      return std::nullopt;
    }
    unsigned value = 0;
    for (int bit = 0; bit < kMarkerBits; ++bit) {
      // Bit 0 is the leftmost block: white in blocks 0 and 2 and black elsewhere reads as 5.
      // Levels up to 64 count as 0, and from 192 as 1.
      const unsigned char* pixel = row->at(bit * kMarkerBlock + kMarkerBlock / 2, 0);
      const int level = (pixel[0] + pixel[1] + pixel[2]) / 3;
      if (level > 64 && level < 192) {
        return std::nullopt;  // caught between two frames
      }
      value |= (level >= 192 ? 1U : 0U) << bit;
    }
    return value;
  }

 private:
  static bool isFinder(const unsigned char* pixel) {
    return std::abs(pixel[0] - kFinderColour[0]) < 24 &&
           std::abs(pixel[1] - kFinderColour[1]) < 24 && std::abs(pixel[2] - kFinderColour[2]) < 24;
  }

  XDisplay& display_;
  // Screen position of the top left corner of bit 0's block. locate sets it, so it must have
  // returned true before read is called.
  int x_ = 0;
  int y_ = 0;
};

// Asks with SIGTERM, and after 5 s forces with SIGKILL. The waiting matters: each viewer run
// starts a frame server on the same port, so the last one should be gone by then.
void stop(Process& process) {
  process.signal(SIGTERM);
  if (!process.waitForExit(seconds(5))) {
    process.signal(SIGKILL);
    process.waitForExit(seconds(5));
  }
}

// One run: start the server, then the viewer, wait for the first logged frame, warm up, take CPU
// and frame counts over one window, and at 30 frames/s poll the screen for latency. Latency comes
// after the CPU window, so the screen captures do not count as the X server's cost of showing
// frames.
Result measureViewer(const Viewer& viewer, double rate, const Settings& settings, XDisplay& display,
                     const std::string& runtime) {
  Result result;
  result.viewer = viewer.name;
  result.rate = rate;
  char logPath[] = "/tmp/vc-bench-frames-XXXXXX";
  close(mkstemp(logPath));

  std::vector<std::string> serverArgs{"--fps",
                                      rate > 0 ? std::to_string(static_cast<int>(rate)) : "0",
                                      "--quiet", "--frame-log", logPath};
  if (!viewer.sendsRequest) {
    serverArgs.emplace_back("--no-request");
  }
  Process server(settings.binaries + "/tools/frame-server/frame-server", serverArgs);
  if (!server.waitForErr("listening on", seconds(30))) {
    result.problem = "the frame server did not start: " + server.err();
    return result;
  }
  const std::vector<std::string> args(viewer.command.begin() + 1, viewer.command.end());
  Process client(viewer.command[0], args,
                 {display.environment(), "XDG_RUNTIME_DIR=" + runtime, "SDL_AUDIODRIVER=dummy"});
  if (!pollUntil([&] { return !readFrameLog(logPath).empty(); }, seconds(30))) {
    result.problem = "no frame was taken: " + client.err().substr(0, 400);
    stop(client);
    stop(server);
    return result;
  }
  pause(settings.warmup);

  // The viewer's CPU, the X server's CPU and the frame count are read in the same order before and
  // after the pause, so that each difference spans about the same time.
  const auto start = Clock::now();
  const double viewerCpu0 = cpuSeconds(client.pid());
  const double xCpu0 = cpuSeconds(display.serverPid());
  const double rss0 = procMegabytes(client.pid(), "status", "VmRSS:");
  const std::size_t frames0 = readFrameLog(logPath).size();
  pause(settings.measure);
  const double viewerCpu1 = cpuSeconds(client.pid());
  const double xCpu1 = cpuSeconds(display.serverPid());
  const std::size_t frames1 = readFrameLog(logPath).size();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  result.rss = procMegabytes(client.pid(), "status", "VmRSS:");
  result.pss = procMegabytes(client.pid(), "smaps_rollup", "Pss:");
  result.rssGrowth = result.rss - rss0;

  if (rate > 0 && frames1 > frames0 + 1) {
    const std::vector<std::int64_t> sentAt = readFrameLog(logPath);
    std::vector<double> stray;
    // frames0 is a count, and so also the index of the first frame after the earlier reading. That
    // frame is the origin and its own stray is 0. At 30 frames/s the frame 3 places on is due at
    // 100 ms; sent at 102 ms, it strays by 2.
    for (std::size_t k = frames0; k < frames1 && k < sentAt.size(); ++k) {
      const double due = static_cast<double>(k - frames0) * 1e3 / rate;
      stray.push_back(std::abs(static_cast<double>(sentAt[k] - sentAt[frames0]) / 1e6 - due));
    }
    result.paceP99 = percentile(stray, 0.99);
    result.paceDrift = stray.back();
  }
  const auto frames = static_cast<double>(frames1 - frames0);
  result.fps = frames / elapsed;
  if (frames > 0) {
    result.viewerMsPerFrame = (viewerCpu1 - viewerCpu0) * 1000 / frames;
    result.xMsPerFrame = (xCpu1 - xCpu0) * 1000 / frames;
  }

  if (rate == 30 && settings.latency > 0) {
    MarkerReader marker(display);
    if (!marker.locate(seconds(20))) {
      result.problem = "the frame marker was not found on the screen";
    } else {
      std::vector<std::pair<unsigned, std::int64_t>> seen;
      std::optional<unsigned> last;
      const std::int64_t end = monotonicNs() + static_cast<std::int64_t>(settings.latency * 1e9);
      while (monotonicNs() < end) {
        const auto value = marker.read();
        // A number is noted once, when it first reads. An unclear read leaves last alone, so the
        // same frame is not noted again after it. The time is taken after the capture returns, so
        // the poll's own duration is part of the latency.
        if (value && value != last) {
          seen.emplace_back(*value, monotonicNs());
          last = value;
        }
      }
      // Read only after the polling, so that the log holds the frames sent meanwhile and reading
      // it does not slow the polls.
      const std::vector<std::int64_t> sentAt = readFrameLog(logPath);
      std::vector<double> latencies;
      for (const auto& [value, when] : seen) {
        // The latest frame with this number that had gone out by then.
        for (std::size_t k = sentAt.size(); k-- > 0;) {
          // The marker is matched with the low 16 bits of k, so numbers come round after 65536
          // frames: number 5 fits frames 5 and 65541. Going back from the newest, and asking that
          // the frame had gone out, picks the latest round possible. Delays of 1 s or more are
          // dropped.
          if ((k & 0xFFFF) == value && sentAt[k] <= when) {
            const double ms = static_cast<double>(when - sentAt[k]) / 1e6;
            if (ms < 1000) {
              latencies.push_back(ms);
            }
            break;
          }
        }
      }
      result.latencySamples = latencies.size();
      if (!latencies.empty()) {
        result.p50 = percentile(latencies, 0.50);
        result.p99 = percentile(latencies, 0.99);
      }
    }
  }
  stop(client);
  stop(server);
  unlink(logPath);
  return result;
}

// --- the frame server's own throughput ----------------------------------------

int listenLoopback(std::uint16_t& port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one, which getsockname reads back below. On
  // failure the caller gets -1 and its port is left as it was.
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      listen(listener, 1) != 0) {
    close(listener);
    return -1;
  }
  socklen_t length = sizeof where;
  getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length);
  port = ntohs(where.sin_port);
  return listener;
}

// Reads and drops what a loopback sender sends; megabytes a second after warm-up.
double discardingReader(std::uint16_t port, double warmup, double measure) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    close(fd);
    return 0;
  }
  std::vector<unsigned char> buffer(1 << 20);
  // Reads until the time is up or the sender closes. The clock is looked at only between reads,
  // and recv blocks, so a drain can run past its end by one read.
  auto drain = [&](double secondsLong) {
    std::uint64_t total = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(secondsLong);
    while (Clock::now() < end) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        break;
      }
      total += static_cast<std::uint64_t>(n);
    }
    return total;
  };
  // The warm-up's count is thrown away. The rate divides by the time that really passed, not by
  // measure, because the last read can run over.
  drain(warmup);
  const auto start = Clock::now();
  const std::uint64_t bytes = drain(measure);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  return static_cast<double>(bytes) / elapsed / 1e6;
}

struct Throughput {
  double server = 0;
  double bare = 0;
};

// The reader sends nothing, hence --no-request. The parameter seconds hides std::chrono::seconds,
// so that is written in full below. A server that does not start gives 0.
double serverThroughput(const Settings& settings, double seconds) {
  Process server(settings.binaries + "/tools/frame-server/frame-server",
                 {"--port", "0", "--fps", "0", "--no-request", "--quiet"});
  double megabytes = 0;
  if (server.waitForErr("listening on", std::chrono::seconds(30))) {
    const std::string err = server.err();
    const int port = std::atoi(err.c_str() + err.find(':', err.find("listening on ")) + 1);
    megabytes = discardingReader(static_cast<std::uint16_t>(port), 1, seconds);
  }
  stop(server);
  return megabytes;
}

// The socket listens before the fork, so the parent can connect even if the child has not reached
// accept yet: the kernel queues the connection.
double bareThroughput(double seconds) {
  std::uint16_t port = 0;
  const int listener = listenLoopback(port);
  if (listener < 0) {
    return 0;
  }
  const pid_t bare = fork();
  if (bare == 0) {
    // A bare send loop of one static frame: the most a sender can do here.
    std::signal(SIGPIPE, SIG_IGN);
    const int connection = accept(listener, nullptr, nullptr);
    const std::vector<unsigned char> frame(wire::kFrameBytes, 0x5A);
    for (;;) {
      std::size_t done = 0;
      while (done < frame.size()) {
        const ssize_t n = send(connection, frame.data() + done, frame.size() - done, 0);
        if (n <= 0) {
          // _exit leaves at once: the child is a copy of the whole benchmark, and a normal exit
          // would run its exit handlers and could flush its buffered output a second time.
          _exit(0);
        }
        done += static_cast<std::size_t>(n);
      }
    }
  }
  close(listener);
  const double megabytes = discardingReader(port, 1, seconds);
  // The child sends until its connection breaks or this signal comes. waitpid then collects it, so
  // that it is gone before the next round is timed.
  kill(bare, SIGTERM);
  waitpid(bare, nullptr, 0);
  return megabytes;
}

// Loopback throughput drifts over a run, so the two senders take turns and the
// median of each stands.
Throughput measureThroughput(const Settings& settings) {
  std::vector<double> server;
  std::vector<double> bare;
  // With the default measure of 10 s each window is 2.5 s; a measure below 4 s still gives 1 s.
  const double each = std::max(1.0, settings.measure / 4);
  for (int round = 0; round < 3; ++round) {
    server.push_back(serverThroughput(settings, each));
    bare.push_back(bareThroughput(each));
  }
  return {percentile(server, 0.5), percentile(bare, 0.5)};
}

// Milliseconds a frame for the test pattern, and for decoding and fitting a
// 1080p clip.
struct SourceCost {
  double pattern = 0;
  double decode1080p = 0;
};

SourceCost measureSources() {
  SourceCost cost;
  cv::Mat frame(wire::kRows, wire::kColumns, CV_8UC3);
  PatternSource pattern;
  pattern.next(frame);
  const int patternFrames = 2000;
  auto start = Clock::now();
  for (int i = 0; i < patternFrames; ++i) {
    pattern.next(frame);
  }
  cost.pattern =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count() / patternFrames;

  char clip[] = "/tmp/vc-bench-1080p-XXXXXX.avi";
  // 4 is the length of ".avi": mkstemps replaces the X's before it and the name keeps its ending,
  // from which the writer takes the container.
  close(mkstemps(clip, 4));
  {
    cv::VideoWriter writer(clip, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30,
                           cv::Size(1920, 1080));
    cv::Mat picture(1080, 1920, CV_8UC3);
    for (int i = 0; i < 60; ++i) {
      // Blurred noise gives every picture some detail to code; a flat picture would be far cheaper
      // to decode.
      cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
      cv::GaussianBlur(picture, picture, cv::Size(9, 9), 0);
      writer.write(picture);
    }
  }
  Options options;
  std::string error;
  auto video = openVideoFile(clip, options, error);
  if (video) {
    int frames = 0;
    start = Clock::now();
    while (video->next(frame)) {
      ++frames;
    }
    if (frames > 0) {
      cost.decode1080p =
          std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames;
    }
  }
  unlink(clip);
  return cost;
}

// --- the report ----------------------------------------------------------------

std::string fixed(double value, int digits = 2) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::string rateName(double rate) {
  return rate > 0 ? fixed(rate, 0) : "max";
}

void drawChart(const std::vector<Result>& results, const std::string& path) {
  // Two panels: CPU a frame at 60 frames/s (viewer and X server), latency at 30.
  const int width = 900;
  const int height = 420;
  cv::Mat chart(height, width, CV_8UC3, cv::Scalar::all(255));
  const cv::Scalar ink(40, 40, 40);
  const cv::Scalar viewerColour(180, 110, 40);
  const cv::Scalar xColour(90, 180, 250);
  const cv::Scalar p50Colour(80, 160, 60);
  const cv::Scalar p99Colour(40, 40, 200);
  auto text = [&](const std::string& words, int x, int y, double scale = 0.45) {
    cv::putText(chart, words, cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, scale, ink, 1,
                cv::LINE_AA);
  };

  std::vector<const Result*> cpu;
  std::vector<const Result*> latency;
  for (const Result& r : results) {
    if (r.rate == 60) {
      cpu.push_back(&r);
    }
    // p50 is set wherever p99 is, so this one test lets the latency panel read both.
    if (r.rate == 30 && r.p99) {
      latency.push_back(&r);
    }
  }
  auto panel = [&](int left, const std::string& title, const std::string& unit,
                   const std::vector<const Result*>& rows, auto first, auto second,
                   const cv::Scalar& firstColour, const cv::Scalar& secondColour,
                   const std::string& firstName, const std::string& secondName, bool stacked) {
    // Rows of the image count downwards, and the bars stand between rows 60 and 350: the largest
    // value gets 290 pixels and half of it 145.
    const int top = 60;
    const int bottom = height - 70;
    const int panelWidth = width / 2 - 60;
    text(title, left, 30, 0.55);
    // Above 0 from the start, so that a panel whose values are all 0 does not divide by zero in
    // scaled.
    double most = 1e-9;
    for (const Result* r : rows) {
      most = std::max(most, stacked ? first(*r) + second(*r) : std::max(first(*r), second(*r)));
    }
    cv::line(chart, cv::Point(left, bottom), cv::Point(left + panelWidth, bottom), ink);
    // Three viewers in 390 pixels give slots of 130: a gap of 21 before the bars, then one bar of
    // 86 if stacked or two of 43 side by side.
    const int slot = rows.empty() ? panelWidth : panelWidth / static_cast<int>(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Result& r = *rows[i];
      const int x = left + static_cast<int>(i) * slot + slot / 6;
      const int barWidth = stacked ? slot * 2 / 3 : slot / 3;
      auto scaled = [&](double v) { return static_cast<int>((bottom - top) * v / most); };
      const int a = scaled(first(r));
      const int b = scaled(second(r));
      cv::rectangle(chart, cv::Rect(x, bottom - a, barWidth, a), firstColour, cv::FILLED);
      if (stacked) {
        cv::rectangle(chart, cv::Rect(x, bottom - a - b, barWidth, b), secondColour, cv::FILLED);
        text(fixed(first(r) + second(r)) + " " + unit, x, bottom - a - b - 6);
      } else {
        cv::rectangle(chart, cv::Rect(x + barWidth, bottom - b, barWidth, b), secondColour,
                      cv::FILLED);
        text(fixed(first(r), 1), x, bottom - a - 6);
        text(fixed(second(r), 1), x + barWidth, bottom - b - 6);
      }
      text(r.viewer, x, bottom + 20);
    }
    cv::rectangle(chart, cv::Rect(left, height - 35, 12, 12), firstColour, cv::FILLED);
    text(firstName, left + 18, height - 25);
    cv::rectangle(chart, cv::Rect(left + 190, height - 35, 12, 12), secondColour, cv::FILLED);
    text(secondName, left + 208, height - 25);
  };
  panel(
      30, "CPU per frame at 60 frames/s (ms)", "ms", cpu,
      [](const Result& r) { return r.viewerMsPerFrame; },
      [](const Result& r) { return r.xMsPerFrame; }, viewerColour, xColour, "viewer", "X server",
      true);
  panel(
      width / 2 + 30, "Send-to-screen latency at 30 frames/s (ms)", "ms", latency,
      [](const Result& r) { return *r.p50; }, [](const Result& r) { return *r.p99; }, p50Colour,
      p99Colour, "p50", "p99", false);
  cv::imwrite(path, chart);
}

std::string machine() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string model = "unknown processor";
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname system{};
  uname(&system);
  // Pages times page size over 2^30: 4194304 pages of 4096 bytes are 16 GiB.
  return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, " +
         fixed(static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
                   static_cast<double>(sysconf(_SC_PAGESIZE)) / 1073741824.0,
               0) +
         " GiB, Linux " + system.release;
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  return text;
}

void usage() {
  std::cerr << "Usage: viewer-bench [--binaries DIR] [--markdown FILE] [--chart FILE]\n"
               "                    [--warmup S] [--measure S] [--latency S] [--only server]\n"
               "Measures video-client, a GStreamer pipeline and ffplay on a private Xvfb\n"
               "against frame-server (in DIR/tools/frame-server), and the frame server's\n"
               "throughput. Writes a Markdown table to FILE and standard output.\n";
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help") {
      usage();
      return 0;
    }
    // Every option but --help takes a value, so this check comes before the name is looked at: an
    // unknown name at the end is also reported as lacking one.
    if (i + 1 >= argc) {
      std::cerr << "viewer-bench: " << name << " needs a value\n";
      usage();
      return 2;
    }
    const std::string value = argv[++i];
    if (name == "--only") {
      if (value != "server") {
        std::cerr << "viewer-bench: --only takes server\n";
        return 2;
      }
      settings.viewers = false;
    } else if (name == "--binaries") {
      settings.binaries = value;
    } else if (name == "--markdown") {
      settings.markdown = value;
    } else if (name == "--chart") {
      settings.chart = value;
    } else if (name == "--warmup" || name == "--measure" || name == "--latency") {
      char* end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      // strtod stops at the first character it cannot use, so "10s" is refused for what is left
      // over.
      if (*end != '\0' || seconds < 0 || seconds > 3600) {
        std::cerr << "viewer-bench: bad value '" << value << "' for " << name << "\n";
        return 2;
      }
      (name == "--warmup"    ? settings.warmup
       : name == "--measure" ? settings.measure
                             : settings.latency) = seconds;
    } else {
      std::cerr << "viewer-bench: unknown option '" << name << "'\n";
      usage();
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);

  const std::string gst = findProgram("gst-launch-1.0");
  const std::string ffplay = findProgram("ffplay");
  std::vector<Viewer> viewers{{"video-client", true, {settings.binaries + "/video-client"}}};
  if (!gst.empty()) {
    // 2769 has to be the port that frame-server takes without --port, as measureViewer passes
    // none; the ffplay address below needs the same one. sync=false shows frames as they come and
    // not by their timestamps, so framerate=60/1 does not pace the other rates.
    viewers.push_back({"GStreamer",
                       false,
                       {gst, "tcpclientsrc", "host=127.0.0.1", "port=2769", "!", "rawvideoparse",
                        "width=960", "height=540", "format=bgr", "framerate=60/1", "!",
                        "videoconvert", "!", "ximagesink", "sync=false"}});
  }
  if (!ffplay.empty()) {
    viewers.push_back(
        {"ffplay",
         false,
         {ffplay, "-f", "rawvideo", "-pixel_format", "bgr24", "-video_size", "960x540",
          "-framerate", "60", "-fflags", "nobuffer", "-i", "tcp://127.0.0.1:2769"}});
  }

  XDisplay display;
  char runtime[] = "/tmp/vc-bench-runtime-XXXXXX";
  mkdtemp(runtime);
  std::vector<Result> results;
  for (const Viewer& viewer : viewers) {
    // measureViewer takes latency only where the rate equals 30, and drawChart draws CPU only
    // where it equals 60, so a change to these rates can empty parts of the report.
    for (double rate : {30.0, 60.0, 0.0}) {
      if (!settings.viewers) {
        break;
      }
      std::cerr << "viewer-bench: " << viewer.name << " at " << rateName(rate) << " frames/s ..."
                << std::endl;
      results.push_back(measureViewer(viewer, rate, settings, display, runtime));
      if (!results.back().problem.empty()) {
        std::cerr << "viewer-bench:   " << results.back().problem << std::endl;
      }
    }
  }
  rmdir(runtime);
  std::cerr << "viewer-bench: frame server throughput ..." << std::endl;
  const Throughput throughput = measureThroughput(settings);
  std::cerr << "viewer-bench: source costs ..." << std::endl;
  const SourceCost sources = measureSources();

  // Keyed by the rate as a double, which works because the rates are the same constants copied
  // unchanged. The pointers hold because results no longer grows.
  std::map<double, const Result*> gstreamer;
  for (const Result& r : results) {
    if (r.viewer == "GStreamer") {
      gstreamer[r.rate] = &r;
    }
  }

  std::ostringstream md;
  md << "# Benchmark results\n\n"
     << "- Machine: " << machine() << "\n"
     << "- Date: " << today() << "\n"
     << "- Peers: OpenCV " << CV_VERSION;
  if (!gst.empty()) {
    md << "; " << firstLineOf(gst, {"--version"});
  }
  if (!ffplay.empty()) {
    md << "; " << firstLineOf(ffplay, {"-version"});
  }
  md << "\n- Display: private Xvfb, 1600x900x24. Each figure after " << fixed(settings.warmup, 0)
     << " s of warm-up, over " << fixed(settings.measure, 0) << " s; latency over "
     << fixed(settings.latency, 0) << " s at 30 frames/s.\n"
     << "- Frames/s: the frames that the server sent (TCP flow control makes it the rate that "
        "the viewer takes). CPU: all threads of the process, from /proc, over those frames.\n\n"
     << "| viewer | server rate | frames/s | viewer CPU ms/frame | X server CPU ms/frame | "
        "CPU vs GStreamer | RSS MB | PSS MB | RSS growth MB | latency p50 ms | latency p99 ms |\n"
     << "|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const Result& r : results) {
    std::string ratio = "";
    const auto g = gstreamer.find(r.rate);
    // The ratio stays blank for GStreamer's own row, where GStreamer has no run at this rate, and
    // where its cost is 0, which would divide by zero. 1.2 ms against 2.4 ms gives 0.50x.
    if (g != gstreamer.end() && g->second->viewerMsPerFrame > 0 && r.viewer != "GStreamer") {
      ratio = fixed(r.viewerMsPerFrame / g->second->viewerMsPerFrame) + "x";
    }
    md << "| " << r.viewer << " | " << rateName(r.rate) << " | " << fixed(r.fps, 1) << " | "
       << fixed(r.viewerMsPerFrame) << " | " << fixed(r.xMsPerFrame) << " | " << ratio << " | "
       << fixed(r.rss, 1) << " | " << fixed(r.pss, 1) << " | " << fixed(r.rssGrowth, 2) << " | "
       << (r.p50 ? fixed(*r.p50, 1) : "") << " | " << (r.p99 ? fixed(*r.p99, 1) : "") << " |"
       << (r.problem.empty() ? "" : " " + r.problem) << "\n";
  }
  md << "\n## Pacing\n\nHow far the frame server's send times stray from start + k / rate "
        "(frame k's last byte written), over the same windows.\n\n"
     << "| viewer | rate | p99 stray ms | stray of the last frame ms |\n|---|---|---|---|\n";
  for (const Result& r : results) {
    if (r.paceP99) {
      md << "| " << r.viewer << " | " << rateName(r.rate) << " | " << fixed(*r.paceP99) << " | "
         << fixed(*r.paceDrift) << " |\n";
    }
  }
  // The throughputs are in units of 1e6 bytes, hence the factor before dividing by the frame's
  // bytes. The floor of 1e-9 keeps the share from dividing by zero when the bare loop gave
  // nothing.
  md << "\n## Frame server\n\n"
     << "| sender | MB/s | frames/s |\n|---|---|---|\n"
     << "| frame-server, test pattern, as fast as taken | " << fixed(throughput.server, 0) << " | "
     << fixed(throughput.server * 1e6 / wire::kFrameBytes, 0) << " |\n"
     << "| bare send loop of one static frame | " << fixed(throughput.bare, 0) << " | "
     << fixed(throughput.bare * 1e6 / wire::kFrameBytes, 0) << " |\n\n"
     << "frame-server reaches "
     << fixed(100 * throughput.server / std::max(1e-9, throughput.bare), 0)
     << "% of the bare loop. Drawing a test pattern frame costs " << fixed(sources.pattern, 3)
     << " ms; decoding and fitting a 1080p MJPG frame costs " << fixed(sources.decode1080p, 2)
     << " ms (a frame period at 30 frames/s is 33.3 ms).\n";
  std::cout << md.str();
  if (settings.viewers) {  // a part of the run does not replace the whole one's results
    std::ofstream(settings.markdown) << md.str();
    drawChart(results, settings.chart);
  }
  return 0;
}
