// The connection and the protocol, against a loopback peer in this process.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "stream/connection.h"
#include "support/frames.h"
#include "support/no_inet_sockets.h"
#include "support/peer.h"
#include "support/process.h"
#include "support/server_process.h"

namespace {

using std::chrono::seconds;

std::atomic<int> interruptions{0};
void countInterruption(int /*signal*/) {
  ++interruptions;
}

struct StreamCase {
  const char* name;
  const char* script;
  std::vector<int> counts;  // what each receive returns, in order
};

void PrintTo(const StreamCase& test, std::ostream* out) {
  *out << '"' << test.script << '"';
}

// Cuts the stream into receives as the viewer would, checking each count and
// every byte of the buffer against what the stream delivered so far.
std::vector<std::string> receiveAndCheck(int connection, const std::vector<int>& counts,
                                         std::uint64_t seed) {
  std::vector<unsigned char> buffer(kFrameBytes, 0);
  std::vector<std::string> faults;
  std::uint64_t position = 0;  // bytes of the stream taken so far
  for (std::size_t call = 0; call < counts.size(); ++call) {
    const std::vector<unsigned char> before = buffer;
    const int count = receiveFrame(connection, buffer.data(), kFrameBytes);
    const std::string where = "receive " + std::to_string(call + 1);
    if (count != counts[call]) {
      faults.push_back(where + " returned " + std::to_string(count) + ", expected " +
                       std::to_string(counts[call]));
      break;
    }
    // A failed receive may have placed bytes; what it placed is checked no further.
    const std::size_t fresh = count > 0 ? static_cast<std::size_t>(count) : 0;
    const std::vector<unsigned char> expected = noiseBytes(seed, position, fresh);
    if (!std::equal(expected.begin(), expected.end(), buffer.begin())) {
      faults.push_back(where + ": the new bytes are not the stream's next ones");
    }
    const auto past = static_cast<std::ptrdiff_t>(fresh);
    if (count >= 0 && !std::equal(buffer.begin() + past, buffer.end(), before.begin() + past)) {
      faults.push_back(where + ": bytes past the count changed");
    }
    position += fresh;
  }
  return faults;
}

// The receives run on a thread of this process; an interrupt is a signal to
// that thread whose handler lacks SA_RESTART.
void checkReceives(const StreamCase& test, std::uint64_t seed) {
  LoopbackPeer peer("127.0.0.1", 0);
  const int connection = connectTo(peer.port());
  ASSERT_GE(connection, 0);
  ASSERT_TRUE(peer.accept(seconds(10)));

  std::promise<pid_t> receiverTid;
  std::future<pid_t> tid = receiverTid.get_future();
  auto receiver = std::async(std::launch::async, [&] {
    receiverTid.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
    return receiveAndCheck(connection, test.counts, seed);
  });

  const pid_t receiving = tid.get();
  const std::string problem = peer.run(test.script, seed, [&] {
    const int seen = interruptions;
    ASSERT_TRUE(pollUntil([&] { return blockedInReceive(getpid(), receiving); }, seconds(10)));
    syscall(SYS_tgkill, getpid(), receiving, SIGUSR1);
    ASSERT_TRUE(pollUntil([&] { return interruptions > seen; }, seconds(10)));
  });
  EXPECT_EQ(problem, "");
  ASSERT_EQ(receiver.wait_for(seconds(60)), std::future_status::ready) << "a receive hung";
  for (const std::string& fault : receiver.get()) {
    ADD_FAILURE() << fault;
  }
  close(connection);
}

// What the child wrote to report until it closed it (a minute at most between
// two pieces), a line a fault.
std::vector<std::string> readReport(int report) {
  pollfd wait{report, POLLIN, 0};
  std::string text;
  char chunk[512];
  while (poll(&wait, 1, 60 * 1000) == 1) {
    const ssize_t n = read(report, chunk, sizeof chunk);
    if (n <= 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  std::vector<std::string> faults;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    faults.push_back(line);
  }
  return faults;
}

// The receives run in a child process; an interrupt stops it and continues it,
// as Ctrl-Z and fg in its terminal would. Returns the faults found.
std::vector<std::string> checkReceivesInChild(const std::string& script,
                                              const std::vector<int>& counts, std::uint64_t seed) {
  LoopbackPeer peer("127.0.0.1", 0);
  const int connection = connectTo(peer.port());
  if (connection < 0 || !peer.accept(seconds(10))) {
    return {"the peer saw no connection"};
  }
  int report[2];
  if (pipe(report) != 0) {
    return {"pipe failed"};
  }
  const pid_t child = fork();
  if (child == 0) {
    // Only the viewer's end stays open here, so that the peer's close is seen.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != connection && fd != report[1]) {
        close(fd);
      }
    }
    std::string text;
    for (const std::string& fault : receiveAndCheck(connection, counts, seed)) {
      text += fault + "\n";
    }
    (void)!write(report[1], text.data(), text.size());
    _exit(0);
  }
  close(report[1]);
  close(connection);
  std::vector<std::string> faults;
  const std::string problem = peer.run(script, seed, [&] {
    if (!pollUntil([&] { return blockedInReceive(child, child); }, seconds(10))) {
      faults.emplace_back("the child never waited in a receive");
      return;
    }
    kill(child, SIGSTOP);
    pollUntil([&] { return processState(child) == 'T'; }, seconds(10));
    kill(child, SIGCONT);
  });
  if (!problem.empty()) {
    faults.push_back(problem);
  }
  const std::vector<std::string> reported = readReport(report[0]);
  close(report[0]);
  kill(child, SIGKILL);  // if it still hangs in a receive
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) {
    faults.emplace_back("the receiving child hung or crashed");
  }
  faults.insert(faults.end(), reported.begin(), reported.end());
  return faults;
}

class ReceiveFrame : public testing::TestWithParam<StreamCase> {
 protected:
  static void SetUpTestSuite() {
    // No SA_RESTART: the signal ends a blocked receive early, as a stop and
    // continue of the process does.
    struct sigaction action {};
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
  }
};

TEST_P(ReceiveFrame, CountsAndBytesFollowTheStream) {
  checkReceives(GetParam(), 7);
}

constexpr int F = kFrameBytes;
constexpr int kHalf = 270 * kRowBytes;

INSTANTIATE_TEST_SUITE_P(
    Streams, ReceiveFrame,
    testing::Values(
        StreamCase{"FramesBackToBack", "send 3f", {F, F, F}},
        StreamCase{"RowByRowWithPauses", "send 40r in 1r pause 1; send 500r in 1r", {F}},
        StreamCase{"SingleBytesThenOddPieces",
                   "send 3000 in 1; send 200 in 1 pause 1; send 2f in 7919",
                   {F, F}},
        StreamCase{"PiecesAcrossFrameBoundaries", "send 3f in 1000003", {F, F, F}},
        StreamCase{"CloseAfterHalfAFrame", "send 1f; send 270r; close", {F, kHalf, 0, 0}},
        StreamCase{"CloseAtAFrameBoundary", "send 1f; close", {F, 0, 0}},
        StreamCase{"CloseBeforeAnyByte", "close", {0, 0}},
        StreamCase{"ResetAfterHalfAFrame", "send 1f; send 270r; drain; reset", {F, -1, 0}},
        StreamCase{
            "ShortCountCompleted", "send 270r; drain; interrupt; send 270r; send 1f", {F, F}},
        StreamCase{"ShortCountCompletedTwice",
                   "send 1; drain; interrupt; send 100r; drain; interrupt; send 2f",
                   {F, F}},
        StreamCase{
            "InterruptedBetweenFramesFails", "send 1f; drain; interrupt; send 1f", {F, -1, F}}),
    [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// A stream of random pieces, pauses, stops and continues, ended by a close or a
// reset at a random point, with the counts that the receives must return.
struct RandomStream {
  std::string script;
  std::vector<int> counts;
};

RandomStream randomStream(std::mt19937_64& random) {
  auto between = [&](long low, long high) {
    return std::uniform_int_distribution<long>(low, high)(random);
  };
  // Sizes spread evenly over their orders of magnitude, from single bytes up.
  auto sizeUpTo = [&](long high) {
    const double exponent =
        std::uniform_real_distribution<double>(0, std::log(static_cast<double>(high)))(random);
    return std::clamp(static_cast<long>(std::exp(exponent)), 1L, high);
  };
  RandomStream stream;
  const long budget = between(1, 3L * F);
  long total = 0;
  long placed = 0;  // bytes of the frame that the current receive has placed
  while (total < budget) {
    if (between(0, 5) == 0) {
      // A stop and continue changes nothing that the viewer shows.
      stream.script += "drain; interrupt; ";
      continue;
    }
    const long length = std::min(sizeUpTo(F), budget - total);
    const long piece = std::max(length / 2000 + 1, sizeUpTo(length));
    const bool pauses = length / piece <= 20 && between(0, 3) == 0;
    stream.script += "send " + std::to_string(length) + " in " + std::to_string(piece) +
                     (pauses ? " pause 1; " : "; ");
    total += length;
    placed += length;
    for (; placed >= F; placed -= F) {
      stream.counts.push_back(F);
    }
  }
  if (between(0, 1) == 0) {
    stream.script += "close";
    if (placed > 0) {
      stream.counts.push_back(static_cast<int>(placed));
    }
  } else {
    stream.script += "drain; reset";
    stream.counts.push_back(-1);
  }
  stream.counts.push_back(0);  // and so on, once the stream has ended
  return stream;
}

TEST(RandomStreams, EveryCountAndByteFollowsTheStream) {
  const std::uint64_t seed = randomSeed();
  SCOPED_TRACE(seedNote(seed));
  std::mt19937_64 random(seed);
  for (int i = 0; i < 300; ++i) {
    const RandomStream stream = randomStream(random);
    const std::vector<std::string> faults =
        checkReceivesInChild(stream.script, stream.counts, seed + i);
    for (const std::string& fault : faults) {
      ADD_FAILURE() << "stream " << i << " \"" << stream.script << "\": " << fault;
    }
    if (!faults.empty()) {
      break;
    }
  }
}

TEST(StartRequest, IsTheTwoBytes31And00AndNothingElse) {
  LoopbackPeer peer(serverAddress(), kServerPort);
  testing::internal::CaptureStderr();
  const int connection = openConnection();
  sendStartRequest(connection);
  ASSERT_TRUE(peer.accept(seconds(10)));
  EXPECT_EQ(peer.read(2, seconds(10)), (std::vector<unsigned char>{0x31, 0x00}));
  closeConnection(connection);
  std::vector<unsigned char> more;
  EXPECT_EQ(peer.waitForEnd(seconds(10), &more), LoopbackPeer::End::kFin);
  EXPECT_TRUE(more.empty()) << more.size() << " bytes after the start request";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Runs in a child: open, send, one receive, close, then exits 0 if the receive
// failed with -1. A broken-pipe signal would end the child before that.
void connectWithoutServer() {
  const int connection = openConnection();
  sendStartRequest(connection);
  std::vector<unsigned char> buffer(kFrameBytes);
  const int count = receiveFrame(connection, buffer.data(), kFrameBytes);
  closeConnection(connection);
  std::exit(count == -1 ? 0 : 1);
}

// The same where no IPv4 socket may be created.
void connectWithoutSocket() {
  if (!denyInetSockets()) {
    std::exit(2);
  }
  connectWithoutServer();
}

TEST(NoServer, ConnectFailureIsOneLineAndSendDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(connectWithoutServer(), testing::ExitedWithCode(0), "^connect\\(\\) failed!\n$");
}

TEST(NoSocket, BothLinesInOrderAndTheRunGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(connectWithoutSocket(), testing::ExitedWithCode(0),
              "^socket\\(\\) failed\nconnect\\(\\) failed!\n$");
}

}  // namespace
