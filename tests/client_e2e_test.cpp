// The real video-client on a private X display, against the real frame-server
// or the scripted loopback peer: what a user sees in the window, on the
// standard streams, and in the exit status.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/frames.h"
#include "support/no_inet_sockets.h"
#include "support/peer.h"
#include "support/process.h"
#include "support/x_display.h"
#include "viewer_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 960 columns x 540 rows x 3 bytes a pixel make 1555200. The tests compare it with the whole of
// standard output, so one more line printed there by the client fails them.
const char* const kSizeReport = "Image Size:1555200\n";
// The noise files, the scripted peer and the expected pictures all use this seed, so
// noiseFrame(kSeed, k) gives the very pixels that were sent as frame k.
const std::uint64_t kSeed = 11;

// Where a 960x540 all-black area stands in the capture.
std::optional<Point> findBlackFrame(const Capture& capture) {
  // Looks for kRows consecutive rows whose leftmost black stretch of kColumns pixels starts in the
  // same column. If rows 10 to 549 all match at column 5, the run starts at 10, and at y = 549 the
  // count 549 - 10 + 1 reaches 540, which gives the point (5, 10).
  const std::vector<unsigned char> black(kRowBytes, 0);
  int runStart = -1;
  int runX = -1;
  for (int y = 0; y < capture.height; ++y) {
    int x = -1;
    // A capture narrower than a frame offers no candidate at all, so x stays -1 in every row and
    // the search ends with nullopt.
    for (int candidate = 0; candidate + kColumns <= capture.width; ++candidate) {
      if (std::memcmp(capture.at(candidate, y), black.data(), kRowBytes) == 0) {
        x = candidate;
        break;
      }
    }
    // A row without a match ends the run, and a match in another column starts a new one at this
    // row. The rows counted below therefore form one upright rectangle.
    if (x < 0 || x != runX) {
      runStart = x < 0 ? -1 : y;
      runX = x;
    }
    if (runStart >= 0 && y - runStart + 1 == kRows) {
      return Point{runX, runStart};
    }
  }
  return std::nullopt;
}

// getline drops the newline and also yields a last line that lacks one, so a caller that cares
// about the final newline has to check the raw text. Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    all.push_back(line);
  }
  return all;
}

class Client : public ViewerTest {
 protected:
  // Waits until the window shows frame k of the noise stream, pixel for pixel.
  bool showsNoiseFrame(unsigned long window, std::uint64_t k) {
    // The expected frame is built once, ahead of the polling; only the capture is taken anew on
    // each try. A capture that fails counts as not shown yet and is tried again until the time is
    // up.
    const std::vector<unsigned char> frame = noiseFrame(kSeed, k);
    return pollUntil(
        [&] {
          const auto capture = display_.capture(window);
          return capture && findFrame(*capture, frame).has_value();
        },
        seconds(30));
  }

  void pressKeyAndExpectExitZero(Process& client, unsigned long window) {
    display_.pressKey(window);
    expectExitZero(client);
  }
};

class ClientWithArguments : public Client,
                            public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ClientWithArguments, ShowsEveryFrameExactlyAndEndsOnAKey) {
  const std::string frames = writeNoiseFrames(kSeed, 3);
  // The loop brings each of the three frames round again, about every 375 ms at 8 frames a second,
  // so the checks below need not catch a frame on its first showing.
  auto server = startServer({"--source", "raw:" + frames, "--loop", "--fps", "8"});
  auto client = startClient(GetParam());
  const unsigned long shown = window();
  for (std::uint64_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(showsNoiseFrame(shown, k)) << "frame " << k << " never showed exactly";
  }
  pressKeyAndExpectExitZero(*client, shown);
  EXPECT_EQ(client->out(), kSizeReport);
  EXPECT_EQ(client->err(), "");
  EXPECT_TRUE(server->waitForErr("skipped, the client", seconds(30))) << server->err();
  unlink(frames.c_str());
}

// The name is chosen by index, and GoogleTest wants unique names within a suite: a third set of
// arguments would also be called "Ignored" and needs a name of its own.
INSTANTIATE_TEST_SUITE_P(Arguments, ClientWithArguments,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"--help", "-p", "1", "x y"}),
                         [](const auto& info) { return info.index == 0 ? "None" : "Ignored"; });

TEST_F(Client, LastFrameStaysAfterTheServerHasClosed) {
  const std::string frames = writeNoiseFrames(kSeed, 1);
  auto server = startServer({"--source", "raw:" + frames});
  auto client = startClient();
  const unsigned long shown = window();
  ASSERT_TRUE(showsNoiseFrame(shown, 0));
  // The server's exit is awaited first, so the captures after it show what the window holds once
  // the stream has ended and not a frame still on its way.
  const auto serverStatus = server->waitForExit(seconds(30));
  ASSERT_TRUE(serverStatus && WIFEXITED(*serverStatus) && WEXITSTATUS(*serverStatus) == 0)
      << server->err();
  // Every receive now returns 0 at once: no line, the same picture, still running.
  EXPECT_TRUE(showsNoiseFrame(shown, 0));
  EXPECT_TRUE(client->running());
  pressKeyAndExpectExitZero(*client, shown);
  EXPECT_EQ(client->out(), kSizeReport);
  EXPECT_EQ(client->err(), "");
  unlink(frames.c_str());
}

TEST_F(Client, WithoutAServerReportsEachFailureAndKeepsTheBlackWindow) {
  auto client = startClient();
  const unsigned long shown = window();
  EXPECT_TRUE(pollUntil(
      [&] {
        const auto capture = display_.capture(shown);
        return capture && findBlackFrame(*capture).has_value();
      },
      seconds(30)))
      << "no 960x540 black image in the window";
  // Four lines are the connect failure and at least three failed receives, which shows that the
  // loop goes on after a failure. The total depends on when the key arrives, so it is only bounded
  // from below.
  ASSERT_TRUE(pollUntil([&] { return lines(client->err()).size() >= 4; }, seconds(30)));
  pressKeyAndExpectExitZero(*client, shown);
  EXPECT_EQ(client->out(), kSizeReport);
  const std::vector<std::string> err = lines(client->err());
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err[0], "connect() failed!");
  for (std::size_t i = 1; i < err.size(); ++i) {
    EXPECT_EQ(err[i], "recv failed, received bytes = -1") << "line " << i + 1;
  }
  // lines() would hide a missing newline at the end, so the raw text is checked here.
  EXPECT_EQ(client->err().back(), '\n');
}

TEST_F(Client, WithoutASocketReportsBothLinesAndKeepsTheBlackWindow) {
  // The process is built directly in order to pass the callback that denies internet sockets. The
  // client's own socket call must fail while its connection to the X display still works, or there
  // would be no window to look at.
  Process client(binaryPath("video-client"), {},
                 {display_.environment(), "XDG_RUNTIME_DIR=" + runtime_}, "/dev/null",
                 [] { denyInetSockets(); });
  const unsigned long shown = window();
  EXPECT_TRUE(pollUntil(
      [&] {
        const auto capture = display_.capture(shown);
        return capture && findBlackFrame(*capture).has_value();
      },
      seconds(30)));
  ASSERT_TRUE(pollUntil([&] { return lines(client.err()).size() >= 4; }, seconds(30)));
  pressKeyAndExpectExitZero(client, shown);
  EXPECT_EQ(client.out(), kSizeReport);
  const std::vector<std::string> err = lines(client.err());
  // Guards the two fixed indexes below and leaves at least one receive line for the loop to check.
  ASSERT_GE(err.size(), 3U);
  EXPECT_EQ(err[0], "socket() failed");
  EXPECT_EQ(err[1], "connect() failed!");
  for (std::size_t i = 2; i < err.size(); ++i) {
    EXPECT_EQ(err[i], "recv failed, received bytes = -1") << "line " << i + 1;
  }
}

TEST_F(Client, KeyDuringAStalledReceiveEndsTheRunOnlyAfterTheFrame) {
  LoopbackPeer peer(serverAddress(), kServerPort);
  auto client = startClient();
  ASSERT_TRUE(peer.accept(seconds(30)));
  EXPECT_EQ(peer.read(2, seconds(30)), (std::vector<unsigned char>{0x31, 0x00}));
  // One whole frame, then 270 of the 540 rows of the next: receiveFrame has 777600 of 1555200
  // bytes and stays in its receive.
  ASSERT_EQ(peer.run("send 1f; send 270r; drain", kSeed), "");
  const unsigned long shown = window();
  ASSERT_TRUE(showsNoiseFrame(shown, 0));
  // The key must not be sent before the client is back in the receive. The 10 ms key wait after
  // the first frame could otherwise pick it up, and the run would end early.
  ASSERT_TRUE(
      pollUntil([&] { return blockedInReceive(client->pid(), client->pid()); }, seconds(30)));

  display_.pressKey(shown);
  // Half a frame is in: the receive waits for the rest, and the key with it.
  EXPECT_FALSE(pollUntil([&] { return !client->running(); }, milliseconds(1500)))
      << "the client ended while its receive still waited";
  // The missing rows complete the frame, so the client shows it and reaches the key wait, where
  // the pending key ends the loop.
  ASSERT_EQ(peer.run("send 270r", kSeed), "");
  const auto status = client->waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // A FIN, not a reset: the client had read the whole second frame before it closed.
  EXPECT_EQ(peer.waitForEnd(seconds(30)), LoopbackPeer::End::kFin);
}

TEST_F(Client, StopAndContinueInsideAFrameKeepsLaterFramesInStep) {
  LoopbackPeer peer(serverAddress(), kServerPort);
  auto client = startClient();
  ASSERT_TRUE(peer.accept(seconds(30)));
  ASSERT_EQ(peer.read(2, seconds(30)).size(), 2U);
  ASSERT_EQ(peer.run("send 1f", kSeed), "");
  const unsigned long shown = window();
  ASSERT_TRUE(showsNoiseFrame(shown, 0));

  // 100 rows now and 440 after the stop make up frame 1. Were the short receive taken for a whole
  // frame, each later picture would start 100 rows, or 288000 bytes, off, and frame 2 would never
  // match exactly.
  ASSERT_EQ(peer.run("send 100r; drain", kSeed), "");
  ASSERT_TRUE(
      pollUntil([&] { return blockedInReceive(client->pid(), client->pid()); }, seconds(30)));
  client->signal(SIGSTOP);
  // SIGCONT discards a stop that is still pending, so the stopped state has to be seen before the
  // client is continued.
  ASSERT_TRUE(pollUntil([&] { return processState(client->pid()) == 'T'; }, seconds(30)));
  client->signal(SIGCONT);
  ASSERT_EQ(peer.run("send 440r; send 1f", kSeed), "");
  EXPECT_TRUE(showsNoiseFrame(shown, 2)) << "frames are out of step after a stop";
  // Once the client waits in its next receive, one more frame lets it read the key.
  ASSERT_TRUE(
      pollUntil([&] { return blockedInReceive(client->pid(), client->pid()); }, seconds(30)));
  display_.pressKey(shown);
  ASSERT_EQ(peer.run("send 1f", kSeed), "");
  const auto status = client->waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(client->err(), "");
}

TEST_F(Client, InterruptEndsTheProcessByTheSignal) {
  auto server = startServer({"--fps", "30"});
  auto client = startClient();
  window();
  client->signal(SIGINT);
  const auto status = client->waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value());
  // The client installs no handler for SIGINT, so the default action ends it and the wait status
  // holds the signal, not an exit code.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << "wait status " << *status;
}

// A display that no X server holds: no lock file, no socket. (The tests'
// own Xvfb take numbers from 100 to 999.)
std::string absentXDisplay() {
  // Starts between 5000 and 5999 by process id, so that test processes running side by side tend
  // to begin at different numbers; process 12345 begins at 5345. It then counts up until neither
  // the lock file nor the socket exists.
  for (int number = 5000 + static_cast<int>(getpid() % 1000);; ++number) {
    const std::string n = std::to_string(number);
    if (access(("/tmp/.X" + n + "-lock").c_str(), F_OK) != 0 &&
        access(("/tmp/.X11-unix/X" + n).c_str(), F_OK) != 0) {
      return ":" + n;
    }
  }
}

// Where the window cannot be opened, the viewer says why in one line and exits
// 1, where the window library would abort the process; the lines before stay
// as they are.
struct NoWindow {
  const char* name;
  // Entries are NAME=value, or a bare name for a variable that the client must not find set.
  std::function<std::vector<std::string>(const std::string& runtime)> environment;
  std::function<std::string()> line;  // after connect() failed!
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const NoWindow& test, std::ostream* out) {
  *out << test.name;
}

class ClientWithoutAWindow : public Client, public testing::WithParamInterface<NoWindow> {};

TEST_P(ClientWithoutAWindow, SaysWhyInOneLineAndExitsOne) {
  std::vector<std::string> environment = GetParam().environment(runtime_);
  environment.push_back("XDG_RUNTIME_DIR=" + runtime_);
  Process client(binaryPath("video-client"), {}, environment);
  const auto status = client.waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  // setUp prints the size before it looks for a display, so the report appears even though no
  // window follows.
  EXPECT_EQ(client.out(), "Image Size:1555200\n");
  // The connection is tried before the window, hence the order of the two lines. The receive loop
  // is never entered, so no receive failure may follow them.
  EXPECT_EQ(client.err(), "connect() failed!\n" + GetParam().line() + "\n");
}

// Picked once, so the environment given to the client and the line expected from it name the same
// display.
const std::string absentX = absentXDisplay();

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientWithoutAWindow,
    testing::Values(
        NoWindow{"NoDisplay",
                 [](const std::string&) {
                   // With no platform chosen either display variable would do; neither is set, so
                   // hasDisplay() refuses before Qt is started and main returns 1.
                   return std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
                 },
                 [] {
                   return std::string(
                       "video-client: no display to open the window on: set DISPLAY (X11, as in "
                       "DISPLAY=:0) or WAYLAND_DISPLAY (Wayland), or run it on a virtual display: "
                       "xvfb-run video-client");
                 }},
        NoWindow{"AnXDisplayThatIsNotThere",
                 [](const std::string&) {
                   // DISPLAY is set, so hasDisplay() lets this pass and the failure comes only
                   // when Qt starts. The held fatal message is then replaced by the viewer's line,
                   // which names DISPLAY alone because WAYLAND_DISPLAY is not set.
                   return std::vector<std::string>{"DISPLAY=" + absentX, "WAYLAND_DISPLAY",
                                                   "QT_QPA_PLATFORM"};
                 },
                 [] {
                   return "video-client: cannot open the display DISPLAY=" + absentX +
                          " (it is not there, or this user may not use it): set DISPLAY to one "
                          "that is, or run it on a virtual display: xvfb-run video-client";
                 }},
        NoWindow{"AWaylandDisplayThatIsNotThere",
                 [](const std::string&) {
                   return std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY=not-here",
                                                   "QT_QPA_PLATFORM=wayland"};
                 },
                 [] {
                   return std::string(
                       "video-client: cannot open the display WAYLAND_DISPLAY=not-here (it is not "
                       "there, or this user may not use it): set WAYLAND_DISPLAY to one that is, "
                       "or run it on a virtual display: xvfb-run video-client");
                 }},
        // As where Qt's Wayland plugin is not installed and nothing else can
        // show the window.
        NoWindow{"APlatformThatQtHasNoPluginFor",
                 [](const std::string&) {
                   // An unknown platform is taken to need no display variable, so the start goes
                   // ahead without one. The name in the expected line is cut out of Qt's own
                   // message about the plugin it could not find.
                   return std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY",
                                                   "QT_QPA_PLATFORM=nosuch"};
                 },
                 [] {
                   return std::string(
                       "video-client: the window library has no plugin for the platform nosuch: "
                       "unset QT_QPA_PLATFORM, or give one that it has, such as xcb");
                 }}),
    [](const testing::TestParamInfo<NoWindow>& info) { return info.param.name; });

}  // namespace
