// Ten thousand frames as fast as the viewer takes them: its memory stays flat,
// and the window always shows one whole frame of those sent.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/frames.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/x_display.h"

namespace {

using std::chrono::seconds;

// With --loop the server goes round the raw file, so 10000 frames are 1250 rounds of these eight,
// and a capture needs comparing with eight candidates at most.
constexpr int kDistinctFrames = 8;
constexpr int kFrames = 10000;
constexpr std::uint64_t kSeed = 23;

// A file that cannot be opened counts as 0 lines, so the log may be asked for before the server
// has made it.
std::size_t lineCount(const std::string& path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) {
    ++lines;
  }
  return lines;
}

// The distinct frames, written one after the other to raw.
std::vector<std::vector<unsigned char>> writeDistinctFrames(const std::string& raw) {
  std::vector<std::vector<unsigned char>> frames;
  std::ofstream out(raw, std::ios::binary);
  for (int k = 0; k < kDistinctFrames; ++k) {
    frames.push_back(noiseFrame(kSeed, k));
    out.write(reinterpret_cast<const char*>(frames.back().data()), kFrameBytes);
  }
  // The stream is flushed and closed as the function returns, before the server is started on the
  // file.
  return frames;
}

// Where the frames stand in the window, from the first one seen whole.
std::optional<Point> frameOrigin(XDisplay& display, unsigned long window,
                                 const std::vector<std::vector<unsigned char>>& frames) {
  std::optional<Point> origin;
  pollUntil(
      [&] {
        const auto capture = display.capture(window);
        // A window that cannot be captured yet skips the search, and one that shows no frame yet
        // matches none; either way the next poll tries again.
        for (int k = 0; capture && k < kDistinctFrames && !origin; ++k) {
          origin = findFrame(*capture, frames[k]);
        }
        return origin.has_value();
      },
      seconds(60));
  return origin;
}

TEST(Soak, TenThousandFramesKeepMemoryFlatAndFramesWhole) {
  const std::string raw = temporaryFile("soak-frames");
  const std::vector<std::vector<unsigned char>> frames = writeDistinctFrames(raw);
  const std::string log = temporaryFile("soak-log");
  Process server(serverWithTestAids(),
                 {"--source", "raw:" + raw, "--loop", "--fps", "0", "--frames",
                  std::to_string(kFrames), "--frame-log", log, "--quiet"});
  ASSERT_TRUE(server.waitForErr("listening on", seconds(30))) << server.err();

  XDisplay display;
  const std::string runtime = temporaryFolder("runtime");
  Process client(binaryPath("video-client"), {},
                 {display.environment(), "XDG_RUNTIME_DIR=" + runtime});
  const auto window = display.waitForWindow("CV Video Client", seconds(60));
  ASSERT_TRUE(window.has_value());

  const std::optional<Point> origin = frameOrigin(display, *window, frames);
  ASSERT_TRUE(origin.has_value());

  std::optional<double> rssAtThousand;
  int samples = 0;
  // The frame log is the progress meter. The loop also ends when the viewer dies, which the check
  // after it tells apart from a finished run.
  while (lineCount(log) < static_cast<std::size_t>(kFrames) && client.running()) {
    // The baseline is taken after 1000 frames, not at the start, so that what the viewer allocates
    // while warming up does not count as growth.
    if (!rssAtThousand && lineCount(log) >= 1000) {
      rssAtThousand = residentMegabytes(client.pid());
    }
    const auto capture = display.capture(*window);
    ASSERT_TRUE(capture.has_value());
    bool whole = false;
    for (int k = 0; k < kDistinctFrames && !whole; ++k) {
      // The origin stays fixed for the whole run: a picture that moved, or that mixes rows of two
      // frames, equals none of the eight there.
      whole = showsFrame(*capture, *origin, frames[k]);
    }
    ASSERT_TRUE(whole) << "capture " << samples << ", after frame " << lineCount(log)
                       << ", is not one whole frame of those sent";
    ++samples;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // between captures
  }
  ASSERT_TRUE(client.running()) << client.err();
  ASSERT_TRUE(rssAtThousand.has_value());
  // Memory given back makes this negative, which passes too.
  const double growth = residentMegabytes(client.pid()) - *rssAtThousand;
#ifndef VC_SANITIZED  // the sanitizers' own bookkeeping grows as it goes
  EXPECT_LT(growth, 1.0) << "RSS grew from " << *rssAtThousand << " MB";
#endif
  // The property is a whole number, so megabytes become kilobytes: 0.5 MB is recorded as 512.
  RecordProperty("rss_growth_kb", static_cast<int>(growth * 1024));
  RecordProperty("captures", samples);

  // The key press is what ends the viewer; it must then exit with 0 and have written nothing to
  // stderr.
  display.pressKey(*window);
  const auto status = client.waitForExit(seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(client.err(), "");
  rmdir(runtime.c_str());
  unlink(raw.c_str());
  unlink(log.c_str());
}

}  // namespace
