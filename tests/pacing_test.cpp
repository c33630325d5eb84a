// A file with a variable frame rate, paced by its frames' own timestamps:
// each frame goes out within 5 ms of its time. It runs alone, for the
// timing's sake (CMake's RUN_SERIAL).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/frames.h"
#include "support/live_sender.h"
#include "support/process.h"
#include "support/reader.h"
#include "support/server_process.h"

namespace {

using std::chrono::seconds;

// Frame n of the variable-rate file: sixty at 30 a second, then thirty at 10
// (in the input's time base of 1/30 s, so that every timestamp is exact).
double timestampOf(unsigned n) {
  return n < 60 ? n / 30.0 : 2.0 + (n - 60) / 10.0;
}

std::string writeVariableRateFile() {
  std::string path = temporaryFile("variable", ".mkv");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return {};
  }
  const int input = fds[0];
  {
    std::vector<std::string> args = ffmpegTakingFrames("30");
    args.insert(args.end(),
                {"-vf", "setpts='if(lt(N,60),N,60+(N-60)*3)'", "-vsync", "passthrough", "-c:v",
                 "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path});
    Process encoder("/usr/bin/ffmpeg", args, {}, "/dev/null", [input] { dup2(input, 0); });
    close(input);
    std::vector<unsigned char> frame(kFrameBytes);
    for (unsigned n = 0; n < 90; ++n) {
      drawNumberedFrame(frame.data(), n);
      writeWhole(fds[1], frame.data(), frame.size());
    }
    close(fds[1]);
    const auto status = encoder.waitForExit(seconds(60));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << encoder.err();
  }
  return path;
}

TEST(FileSource, AVariableFrameRateIsPacedByEachFramesTimestamp) {
  const std::string clip = writeVariableRateFile();
  const std::string log = temporaryFile("frames");
  ServerProcess server({"--source", clip, "--frame-log", log});
  ASSERT_NE(server.port(), 0) << server.process().err();
  // A frame has gone out once its last byte has: the reader must keep up.
  ReaderPace quick;
  quick.hashes = false;
  Reader viewer(server.port(), quick);
  ASSERT_TRUE(pollUntil([&] { return viewer.ended(); }, seconds(60))) << server.process().err();
  const std::vector<Seen> seen = viewer.seen();
  ASSERT_EQ(seen.size(), 90U) << server.process().err();
  // When each frame's last byte went, as the server noted it.
  std::vector<long long> sentNs;
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    long long k = 0;
    long long ns = 0;
    fields >> k >> ns;
    sentNs.push_back(ns);
  }
  ASSERT_EQ(sentNs.size(), seen.size());
  // Each frame against its timestamp on the server's clock, which starts when
  // it streams: the common offset (the median) is where that clock stands.
  std::vector<double> offsets;
  for (std::size_t k = 0; k < seen.size(); ++k) {
    offsets.push_back(static_cast<double>(sentNs[k]) / 1e9 - timestampOf(seen[k].number));
  }
  std::vector<double> sorted = offsets;
  std::sort(sorted.begin(), sorted.end());
  const double clock = sorted[sorted.size() / 2];
  double worst = 0;
  std::size_t worstFrame = 0;
#ifdef VC_SANITIZED
  // The first frame waits for the sanitized reader's first, slow receive.
  const std::size_t first = 1;
#else
  const std::size_t first = 0;
#endif
  for (std::size_t k = first; k < offsets.size(); ++k) {
    if (std::abs(offsets[k] - clock) > worst) {
      worst = std::abs(offsets[k] - clock);
      worstFrame = seen[k].number;
    }
  }
  RecordProperty("worst_ms", static_cast<int>(worst * 1000));
  EXPECT_LE(worst, 0.005) << "frame " << worstFrame << " went " << worst * 1000
                          << " ms from its timestamp";
  unlink(clip.c_str());
  unlink(log.c_str());
}

}  // namespace
