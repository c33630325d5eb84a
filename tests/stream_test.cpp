// The connection and the protocol, against a loopback peer in this process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "stream/connection.h"
#include "support/frames.h"
#include "support/peer.h"
#include "support/process.h"

namespace {

using std::chrono::seconds;

int connectTo(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  return fd;
}

// True once thread tid of this process is blocked in a receive.
bool inReceive(pid_t process, pid_t tid) {
  std::ifstream syscall("/proc/" + std::to_string(process) + "/task/" + std::to_string(tid) +
                        "/syscall");
  long number = -1;
  syscall >> number;
  return number == SYS_recvfrom;
}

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
void checkReceives(const StreamCase& test, std::uint64_t seed) {
  LoopbackPeer peer("127.0.0.1", 0);
  const int connection = connectTo(peer.port());
  ASSERT_TRUE(peer.accept(seconds(10)));

  std::promise<pid_t> receiverTid;
  std::future<pid_t> tid = receiverTid.get_future();
  auto receiver = std::async(std::launch::async, [&] {
    receiverTid.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
    std::vector<unsigned char> buffer(kFrameBytes, 0);
    std::vector<std::string> faults;
    std::uint64_t position = 0;  // bytes of the stream taken so far
    for (std::size_t call = 0; call < test.counts.size(); ++call) {
      const std::vector<unsigned char> before = buffer;
      const int count = receiveFrame(connection, buffer.data(), kFrameBytes);
      const std::string where = "receive " + std::to_string(call + 1);
      if (count != test.counts[call]) {
        faults.push_back(where + " returned " + std::to_string(count) + ", expected " +
                         std::to_string(test.counts[call]));
        break;
      }
      // A failed receive may have placed bytes; what it placed is checked no further.
      const std::size_t fresh = count > 0 ? static_cast<std::size_t>(count) : 0;
      const std::vector<unsigned char> expected = noiseBytes(seed, position, fresh);
      if (!std::equal(expected.begin(), expected.end(), buffer.begin())) {
        faults.push_back(where + ": the new bytes are not the stream's next ones");
      }
      if (count >= 0 && !std::equal(buffer.begin() + fresh, buffer.end(), before.begin() + fresh)) {
        faults.push_back(where + ": bytes past the count changed");
      }
      position += fresh;
    }
    return faults;
  });

  const pid_t receiving = tid.get();
  const std::string problem = peer.run(test.script, seed, [&] {
    const int seen = interruptions;
    ASSERT_TRUE(pollUntil([&] { return inReceive(getpid(), receiving); }, seconds(10)));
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

// The same with every descriptor from the lowest free one up over the limit.
void connectWithoutSocket() {
  const int lowest = dup(0);
  close(lowest);
  const rlimit limit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
  setrlimit(RLIMIT_NOFILE, &limit);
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
