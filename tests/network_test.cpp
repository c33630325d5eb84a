// The frame server on a site's network, against the real server: peers that
// stop reading, read a trickle, or vanish with their link; slow viewers and
// the age of what they are shown; hosts that may not watch; a clean stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/frames.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/reader.h"
#include "support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::size_t F = kFrameBytes;

// The local end of a connection, as the server's lines name the peer.
std::string peerName(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

// A connection that asks for the stream and then reads nothing.
int stuckPeer(int port) {
  const int fd = connectTo(port);
  send(fd, kStartRequest.data(), kStartRequest.size(), MSG_NOSIGNAL);
  return fd;
}

std::size_t linesWith(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Whether err has the one line of a viewer dropped for taking too little, from
// peer (any, if empty): "PEER: took 1,375,600 of 1,555,200 bytes in 10 s
// (1.1 Mbit/s), dropped; 12 frames sent, 0 skipped".
bool dropped(const std::string& err, const std::string& peer) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    const auto took = line.find(": took ");
    if (took != std::string::npos && (peer.empty() || line.find(peer + ": took ") == 0 ||
                                      line.find(" " + peer + ": took ") != std::string::npos)) {
      return line.find(" of 1,555,200 bytes in ", took) != std::string::npos &&
             line.find(" Mbit/s), dropped; ", took) != std::string::npos &&
             line.find(" frames sent, ", took) != std::string::npos;
    }
  }
  return false;
}

// How long until a new viewer has its first whole frame; a long time if never.
Clock::duration timeToFirstFrame(int port) {
  const auto start = Clock::now();
  Reader late(port);
  if (!pollUntil([&] { return late.count() > 0; }, seconds(60))) {
    return std::chrono::hours(1);
  }
  return late.seen().front().at - start;
}

TEST(Network, StuckPeersOnEverySlotAreDroppedAndANewViewerIsServed) {
  ServerProcess server({"--fps", "30", "--max-viewers", "3", "--send-timeout", "2"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  std::vector<int> stuck;
  stuck.reserve(3);
  for (int i = 0; i < 3; ++i) {
    stuck.push_back(stuckPeer(server.port()));
  }
  EXPECT_LE(timeToFirstFrame(server.port()), seconds(2 + 2))
      << "a new viewer waited past --send-timeout + 2 s\n"
      << server.process().err();
  // The first drop frees the slot; the others follow on their own clocks.
  for (const int fd : stuck) {
    EXPECT_TRUE(server.process().waitForErr(peerName(fd) + ": took ", std::chrono::seconds(30)))
        << server.process().err();
    EXPECT_TRUE(dropped(server.process().err(), peerName(fd))) << server.process().err();
    close(fd);
  }
}

TEST(Network, ATrickleReaderIsDroppedWhileAnotherKeepsTheFullRate) {
  ServerProcess server({"--fps", "30", "--send-timeout", "2"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  Reader good(server.port());
  ASSERT_TRUE(waitForFrames(good, 5));
  const auto from = Clock::now();
  Reader trickle(server.port(), ReaderPace{milliseconds(0), 1024});
  EXPECT_TRUE(server.process().waitForErr(" skipped\n", seconds(2 + 10))) << server.process().err();
  EXPECT_TRUE(dropped(server.process().err(), "")) << server.process().err();
  EXPECT_LE(Clock::now() - from, seconds(2 + 3)) << "dropped late";
  ASSERT_TRUE(waitForFrameAfter(good, from + seconds(4)));
  // Held back, the good viewer would miss frames of the pattern's clock, or,
  // with that clock held too, get far fewer than its 120.
  const FramesIn taken = framesIn(good.seen(), from, seconds(4));
  EXPECT_LE(taken.skipped, taken.frames / 10) << "the trickle held the good viewer back";
  EXPECT_GE(taken.frames, 90U) << "the trickle held the good viewer back";
}

TEST(Network, APeerWhoseLinkGoesDownFreesItsSlot) {
  const std::string why = OtherHost::unavailable();
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  OtherHost other(1);
  ServerProcess server(
      {"--bind", "0.0.0.0", "--fps", "30", "--max-viewers", "1", "--send-timeout", "3"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  auto away =
      std::make_unique<Reader>(Connected{other.connect(other.hostAddress(), server.port())});
  ASSERT_TRUE(waitForFrames(*away, 10)) << server.process().err();
  const auto cut = Clock::now();
  other.cut();
  // The slot is free again once the server has given up on the peer.
  EXPECT_LE(timeToFirstFrame(server.port()), seconds(3 + 4)) << "the slot stayed taken\n"
                                                             << server.process().err();
  EXPECT_LE(Clock::now() - cut, seconds(3 + 5));
  EXPECT_NE(server.process().err().find(other.address() + ":"), std::string::npos)
      << server.process().err();
  away.reset();
}

// Room for a flood's descriptors in this process.
void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void closeAll(const std::vector<int>& fds) {
  for (const int fd : fds) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

struct Flood {
  const char* name;
  int connections;
  std::size_t requestBytes;  // of the start request, sent by each; 2: then reads nothing
};

void PrintTo(const Flood& flood, std::ostream* out) {
  *out << flood.name;
}

class Floods : public testing::TestWithParam<Flood> {};

// Another host opens many connections that say too little, or ask for the
// stream and take nothing; a viewer that comes a second later is served
// within the start request's timeout.
TEST_P(Floods, KeepNoViewerOutPastTheRequestTimeout) {
  const std::string why = OtherHost::unavailable();
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  const Flood& flood = GetParam();
  raiseDescriptorLimit();
  OtherHost attacker(2);
  ServerProcess server(
      {"--bind", "0.0.0.0", "--allow", attacker.address() + ",127.0.0.1", "--fps", "30"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  const std::vector<int> fds =
      attacker.connectMany(attacker.hostAddress(), server.port(), flood.connections);
  for (const int fd : fds) {
    if (fd >= 0 && flood.requestBytes > 0) {
      send(fd, kStartRequest.data(), flood.requestBytes, MSG_NOSIGNAL);
    }
  }
  std::this_thread::sleep_for(seconds(1));
  EXPECT_LE(timeToFirstFrame(server.port()), seconds(5 + 2))
      << "a new viewer waited past the request timeout + 2 s\n"
      << server.process().err();
  closeAll(fds);
}

INSTANTIATE_TEST_SUITE_P(Of, Floods,
                         testing::Values(Flood{"TwoThousandSilent", 2000, 0},
                                         Flood{"FiveHundredWithOneByte", 500, 1},
                                         Flood{"TwoHundredThatAskAndNeverRead", 200, 2}),
                         [](const testing::TestParamInfo<Flood>& info) { return info.param.name; });

TEST(Network, SlowReadersFromOneHostLeaveSlotsForOtherHosts) {
  const std::string why = OtherHost::unavailable();
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  OtherHost slowHost(3);
  ServerProcess server({"--bind", "0.0.0.0", "--allow", slowHost.address() + ",127.0.0.1", "--fps",
                        "30", "--max-viewers", "8"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  // Each takes a frame within the send timeout, so none is ever dropped.
  std::vector<std::unique_ptr<Reader>> slow;
  for (const int fd : slowHost.connectMany(slowHost.hostAddress(), server.port(), 8)) {
    ASSERT_GE(fd, 0);
    slow.push_back(std::make_unique<Reader>(Connected{fd}, ReaderPace{milliseconds(0), 200e3}));
  }
  // Some of them stream, whichever asked first; the rest wait for a slot.
  ASSERT_TRUE(pollUntil(
      [&] {
        return std::any_of(slow.begin(), slow.end(),
                           [](const auto& reader) { return reader->count() > 0; });
      },
      seconds(30)))
      << server.process().err();
  EXPECT_LE(timeToFirstFrame(server.port()), seconds(5)) << "the slow host held every slot\n"
                                                         << server.process().err();
}

// A refused host's flood gets a line, then one that sums up the rest; the
// allowed viewer is not held back.
TEST(Network, ARefusedHostsFloodIsSummedUpAndHoldsNobodyBack) {
  const std::string why = OtherHost::unavailable();
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  OtherHost refused(4);
  ServerProcess server({"--bind", "0.0.0.0", "--allow", "127.0.0.1", "--fps", "30"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  Reader allowed(server.port());
  ASSERT_TRUE(waitForFrames(allowed, 5));
  const std::size_t linesBefore = linesWith(server.process().err(), "\n");
  const auto from = Clock::now();
  // A thousand connections a second for ten seconds.
  for (int round = 0; round < 100; ++round) {
    closeAll(refused.connectMany(refused.hostAddress(), server.port(), 100));
    std::this_thread::sleep_until(from + round * milliseconds(100) + milliseconds(100));
  }
  const auto window = Clock::now() - from;
  ASSERT_TRUE(server.process().waitForErr(refused.address() + ": ", seconds(30)));
  ASSERT_TRUE(server.process().waitForErr(" more refused in the last 10 s", seconds(30)))
      << server.process().err();
  allowed.stop();
  const std::string err = server.process().err();
  EXPECT_LE(linesWith(err, "\n") - linesBefore, 30U) << err;
  const FramesIn taken = framesIn(allowed.seen(), from, window);
  EXPECT_LE(taken.skipped, taken.frames / 10) << "the flood held the allowed viewer back";
  EXPECT_GE(static_cast<double>(taken.frames),
            0.75 * 30 * std::chrono::duration<double>(window).count())
      << "the flood held the allowed viewer back";
}

// The connections from host that err accounts for by how they ended: one
// for each of its lines ("HOST:PORT: ..."), and N for each summary ("HOST: N
// more ..."), but for those of a session's start ("HOST:PORT: streaming
// (...)", "HOST: N more started streaming").
std::size_t connectionsOf(const std::string& err, const std::string& host) {
  std::istringstream lines(err);
  std::size_t count = 0;
  const std::string full = "frame-server: " + host + ":";
  const std::string summary = full + " ";
  for (std::string line; std::getline(lines, line);) {
    if (line.find(": streaming (") != std::string::npos ||
        line.find(" more started streaming ") != std::string::npos) {
      continue;
    }
    if (line.rfind(summary, 0) == 0 && line.find(" more ") != std::string::npos) {
      count += std::stoul(line.substr(summary.size()));
    } else if (line.rfind(full, 0) == 0) {
      ++count;
    }
  }
  return count;
}

// Two allowed hosts connect, ask for the stream and reset the connection,
// ten thousand times each: each host's first session has its lines (its
// start and its end), the rest are summed up every 10 s, as the refusals on
// the way are, and the summaries account for the connections.
TEST(Network, AFloodOfShortSessionsFromAllowedHostsIsSummedUp) {
  const std::string why = OtherHost::unavailable();
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  raiseDescriptorLimit();
  OtherHost first(6);
  OtherHost second(7);
  ServerProcess server({"--bind", "0.0.0.0", "--allow",
                        first.address() + "," + second.address() + ",127.0.0.1", "--fps", "30",
                        "--status-every", "3600"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  const std::size_t linesBefore = linesWith(server.process().err(), "\n");
  constexpr int kRounds = 100;
  constexpr int kEachRound = 100;
  const auto from = Clock::now();
  std::size_t made = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const OtherHost* host : {&first, &second}) {
      for (const int fd : host->connectMany(host->hostAddress(), server.port(), kEachRound)) {
        if (fd < 0) {
          continue;
        }
        ++made;
        send(fd, kStartRequest.data(), kStartRequest.size(), MSG_NOSIGNAL);
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
      }
    }
  }
  const double floodS = std::chrono::duration<double>(Clock::now() - from).count();
  // The stop writes the summaries that are still open.
  server.process().signal(SIGTERM);
  ASSERT_TRUE(server.process().waitForExit(seconds(60)).has_value()) << server.process().err();
  const std::string err = server.process().err();
  const std::string about = std::to_string(made) + " connections in " +
                            std::to_string(static_cast<int>(floodS)) + " s\n" + err;
  EXPECT_GE(linesWith(err, " more sessions ended in the last 10 s"), 2U) << about;
  EXPECT_GE(connectionsOf(err, first.address()) + connectionsOf(err, second.address()),
            made * 95 / 100)
      << about;
  // For each of the two hosts, each kind of line (a session's start, its
  // end, and two kinds of refusal) is written once, then summed up, in each
  // 10 s of the flood: two lines a kind.
  constexpr std::size_t kLinesEachWindow = std::size_t{2} * 4 * 2;
  const auto windows = static_cast<std::size_t>(floodS / 10) + 2;
  EXPECT_LE(linesWith(err, "\n") - linesBefore, kLinesEachWindow * windows + 2) << about;
}

TEST(Network, AHostThatAllowLeavesOutIsRefusedAtOnceAndTakesNoSlot) {
  ServerProcess server(
      {"--bind", "0.0.0.0", "--allow", "127.0.0.1/32", "--max-viewers", "1", "--fps", "30"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  Reader allowed(server.port());
  ASSERT_TRUE(waitForFrames(allowed, 5));
  // The one slot is taken: a refused host is still shown the door at once.
  for (int i = 0; i < 5; ++i) {
    const int fd = connectTo(server.port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    const std::string name = peerName(fd);
    send(fd, kStartRequest.data(), kStartRequest.size(), MSG_NOSIGNAL);
    const auto start = Clock::now();
    const Received got = receiveAll(fd, seconds(10));
    EXPECT_NE(static_cast<int>(got.end), static_cast<int>(Received::End::kStillOpen));
    EXPECT_EQ(got.bytes.size(), 0U);
    EXPECT_LT(Clock::now() - start, seconds(2)) << "not refused at once";
    EXPECT_TRUE(server.process().waitForErr(name + ": refused", seconds(10)))
        << server.process().err();
    close(fd);
  }
  const std::size_t before = allowed.count();
  EXPECT_TRUE(waitForFrames(allowed, before + 30)) << "the allowed viewer stopped";
  allowed.stop();
  // The slot is free for the next allowed viewer.
  EXPECT_LE(timeToFirstFrame(server.port()), seconds(5));
}

struct Exposure {
  const char* name;
  std::vector<std::string> args;
  bool warned;
};

void PrintTo(const Exposure& exposure, std::ostream* out) {
  *out << exposure.name;
}

class WhoMayWatch : public testing::TestWithParam<Exposure> {};

TEST_P(WhoMayWatch, TheServerSaysSoAtTheStart) {
  ServerProcess server(GetParam().args);
  ASSERT_NE(server.port(), 0) << server.process().err();
  const std::string warning =
      "warning: every host that can reach 0.0.0.0:" + std::to_string(server.port()) +
      " may watch; to limit who may, " + "give --allow CIDR[,CIDR...]";
  EXPECT_EQ(server.process().err().find(warning) != std::string::npos, GetParam().warned)
      << server.process().err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhoMayWatch,
    testing::Values(Exposure{"EveryHost", {"--bind", "0.0.0.0"}, true},
                    Exposure{"Allowed", {"--bind", "0.0.0.0", "--allow", "192.0.2.0/24"}, false},
                    Exposure{"Loopback", {"--bind", "127.0.0.1"}, false}),
    [](const testing::TestParamInfo<Exposure>& info) { return info.param.name; });

// A viewer whose link carries five frames a second, beside one that takes
// everything: each frame the slow one gets was the newest, going by the
// pattern's counter, at most two frame periods before its first byte came.
TEST(Network, AViewerOnASlowLinkIsShownFreshFrames) {
  const std::string why = OtherHost::unavailable();
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  // 40 Mbit takes about 3 frames a second of the server's 30.
  OtherHost far(5);
  far.limit("40mbit");
  ServerProcess server(
      {"--bind", "0.0.0.0", "--allow", far.address() + ",127.0.0.1", "--fps", "30"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  Reader fast(server.port());
  ASSERT_TRUE(waitForFrames(fast, 5));
  Reader slow(Connected{far.connect(far.hostAddress(), server.port())});
  ASSERT_TRUE(waitForFrames(slow, 20)) << server.process().err();
  slow.stop();
  fast.stop();
  const std::vector<Seen> reference = fast.seen();
  // How many frame periods each frame was behind the newest when its first
  // byte came. Each is about one frame's time on the link behind (9.3 periods:
  // the frame before it goes first); one that waited in a deep send queue is
  // two or three such times behind, and so is every frame after it. The
  // median leaves out the odd one that a loaded machine made late.
  const double onTheLink = static_cast<double>(F) * 8 / 40e6 * 30;
  std::vector<int> behind;
  for (const Seen& frame : slow.seen()) {
    unsigned newest = 0;
    for (const Seen& sent : reference) {
      if (sent.at <= frame.firstByte) {
        newest = std::max(newest, sent.number);
      }
    }
    behind.push_back(static_cast<int>(newest) - static_cast<int>(frame.number));
  }
  std::sort(behind.begin(), behind.end());
  const int median = behind[behind.size() / 2];
  RecordProperty("median_frames_behind", median);
  RecordProperty("oldest_frames", behind.back());
  EXPECT_LE(median, 1.5 * onTheLink)
      << "frames were " << median << " frame periods behind the newest";
}

struct StopSignal {
  const char* name;
  int number;
};

void PrintTo(const StopSignal& stop, std::ostream* out) {
  *out << stop.name;
}

class StopSignals : public testing::TestWithParam<StopSignal> {};

// Two viewers streaming, one waiting for a slot, one that has sent nothing.
TEST_P(StopSignals, EndEachConnectionWithItsLineAndExitZero) {
  const StopSignal stop = GetParam();
  ServerProcess server({"--fps", "30", "--max-viewers", "2", "--status-every", "3600"},
                       ServerProcess::Status::kShown);
  ASSERT_NE(server.port(), 0) << server.process().err();
  std::vector<std::unique_ptr<Reader>> viewers;
  viewers.reserve(3);
  for (int i = 0; i < 3; ++i) {
    viewers.push_back(std::make_unique<Reader>(server.port()));
  }
  // Two of them stream, whichever asked first; the third waits for a slot.
  ASSERT_TRUE(pollUntil(
      [&] {
        return std::count_if(viewers.begin(), viewers.end(),
                             [](const auto& viewer) { return viewer->count() >= 5; }) == 2;
      },
      seconds(30)))
      << server.process().err();
  const int silent = connectTo(server.port());
  ASSERT_GE(silent, 0);
  server.process().signal(stop.number);
  const auto status = server.process().waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value()) << server.process().err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const std::string err = server.process().err();
  EXPECT_EQ(linesWith(err, std::string(stop.name) + ": stopping;"), 1U) << err;
  EXPECT_GE(linesWith(err, "closed by the server as it stops"), 2U) << err;
  for (const auto& viewer : viewers) {
    EXPECT_TRUE(pollUntil([&] { return viewer->ended(); }, seconds(10)));
  }
  close(silent);
}

INSTANTIATE_TEST_SUITE_P(Each, StopSignals,
                         testing::Values(StopSignal{"SIGTERM", SIGTERM},
                                         StopSignal{"SIGINT", SIGINT},
                                         StopSignal{"SIGHUP", SIGHUP}),
                         [](const testing::TestParamInfo<StopSignal>& info) {
                           return info.param.name;
                         });

// A stop while the server is still loading its libraries and setting up, as
// when a service is stopped right after its start: the same clean end. The
// delays count from the exec of the server, seen in /proc.
TEST(StopRightAfterTheStart, EndsCleanly) {
  const std::string program = binaryPath("tools/frame-server/frame-server");
  char test[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", test, sizeof test - 1), 0);
  for (const int delayMs : {10, 30, 50, 100, 200}) {
    SCOPED_TRACE("SIGTERM " + std::to_string(delayMs) + " ms after the exec");
    Process server(program, {"--port", "0"});
    // The exec is made once the child runs another program than this test:
    // frame-server, or the server that it runs in its place.
    const std::string exe = "/proc/" + std::to_string(server.pid()) + "/exe";
    ASSERT_TRUE(pollUntil(
        [&] {
          char target[PATH_MAX] = {};
          return readlink(exe.c_str(), target, sizeof target - 1) > 0 &&
                 std::string(target) != test;
        },
        seconds(10)));
    std::this_thread::sleep_for(milliseconds(delayMs));  // the case itself, not a wait
    server.signal(SIGTERM);
    const auto status = server.waitForExit(seconds(30));
    ASSERT_TRUE(status.has_value()) << server.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "wait status " << *status << "\n"
        << server.err();
    EXPECT_EQ(linesWith(server.err(), "SIGTERM: stopping;"), 1U) << server.err();
  }
}

}  // namespace
