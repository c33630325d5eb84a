// A file with a variable frame rate, paced by its frames' own timestamps:
// each part of the file goes out at its own rate, every frame in order. How
// close each frame comes to its time is the benchmark's to say.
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
  Reader viewer(server.port(), quickPace());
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
  // The spacing of the frames as they went, each part of the file against its
  // own rate: a median, which a loaded machine leaves where it is, where one
  // late frame would move the worst. A pacer on a fixed rate gives one spacing
  // for both parts; one that ignores the clock gives none.
  const auto medianGap = [&](std::size_t from, std::size_t to) {
    std::vector<double> gaps;
    for (std::size_t k = from + 1; k < to; ++k) {
      gaps.push_back(static_cast<double>(sentNs[k] - sentNs[k - 1]) / 1e9);
    }
    std::sort(gaps.begin(), gaps.end());
    return gaps[gaps.size() / 2];
  };
  for (std::size_t k = 0; k < seen.size(); ++k) {
    ASSERT_EQ(seen[k].number, k) << "frames were left out or came out of order";
  }
  const double fast = medianGap(1, 60);
  const double slow = medianGap(61, 90);
  RecordProperty("median_gap_30_us", static_cast<int>(fast * 1e6));
  RecordProperty("median_gap_10_us", static_cast<int>(slow * 1e6));
  EXPECT_NEAR(fast, timestampOf(1) - timestampOf(0), 0.008) << "the frames at 30 a second";
  EXPECT_NEAR(slow, timestampOf(61) - timestampOf(60), 0.02) << "the frames at 10 a second";
  unlink(clip.c_str());
  unlink(log.c_str());
}

}  // namespace
