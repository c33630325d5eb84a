// The frame server with several viewers at once, against scripted readers:
// the same frames to each, a slow or stopped one holding back nobody, the
// limit on viewers, the test aids on each connection of its own, and churn.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "marker.h"
#include "support/frames.h"
#include "support/process.h"
#include "support/reader.h"
#include "support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::size_t F = kFrameBytes;

void expectInOrder(const std::vector<Seen>& seen, const char* who) {
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i].number, seen[i - 1].number) << who << ", frame " << i;
  }
}

std::map<unsigned, std::size_t> hashesByNumber(const std::vector<Seen>& seen) {
  std::map<unsigned, std::size_t> hashes;
  for (const Seen& frame : seen) {
    hashes[frame.number] = frame.hash;
  }
  return hashes;
}

TEST(SeveralViewers, TwoReadersGetTheSameFramesInTheSameOrder) {
  ServerProcess server({"--fps", "30"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  Reader first(server.port());
  Reader second(server.port());
  ASSERT_TRUE(waitForFrames(first, 45));
  ASSERT_TRUE(waitForFrames(second, 45));
  first.stop();
  second.stop();

  expectInOrder(first.seen(), "first reader");
  expectInOrder(second.seen(), "second reader");
  const auto firstHashes = hashesByNumber(first.seen());
  std::size_t common = 0;
  for (const Seen& frame : second.seen()) {
    const auto other = firstHashes.find(frame.number);
    if (other != firstHashes.end()) {
      ++common;
      EXPECT_EQ(other->second, frame.hash) << "frame " << frame.number << " differs";
    }
  }
  EXPECT_GE(common, 30U) << "the two readers were sent different frames";
  EXPECT_EQ(first.torn() + second.torn(), 0U);
}

struct Laggard {
  const char* name;
  const char* fps;
  bool stopped;  // otherwise it reads slowly
};

void PrintTo(const Laggard& laggard, std::ostream* out) {
  *out << laggard.name;
}

// The laggard got whole frames, each one of those that the fast reader got
// too (by their hashes), with gaps between.
void expectWholeFramesWithGaps(const std::vector<Seen>& slowFrames,
                               const std::vector<Seen>& fastFrames, double fps) {
  expectInOrder(slowFrames, "the lagging reader");
  std::size_t gaps = 0;
  for (std::size_t i = 1; i < slowFrames.size(); ++i) {
    gaps += slowFrames[i].number > slowFrames[i - 1].number + 1 ? 1 : 0;
  }
  EXPECT_GT(gaps, 0U) << "the lagging reader was sent every frame";
  const auto sent = hashesByNumber(fastFrames);
  std::size_t matched = 0;
  for (const Seen& frame : slowFrames) {
    const auto same = sent.find(frame.number);
    if (same != sent.end()) {
      ++matched;
      EXPECT_EQ(same->second, frame.hash) << "frame " << frame.number << " came torn";
    }
  }
  // As fast as taken, the fast reader misses the frames that the other took
  // first; at a rate, both are offered every frame.
  EXPECT_GT(matched, fps > 0 ? slowFrames.size() / 2 : 0) << "too few frames to compare";
}

class LaggingReader : public testing::TestWithParam<Laggard> {};

TEST_P(LaggingReader, HoldsBackNobodyAndGetsWholeFramesWithGaps) {
  const Laggard& laggard = GetParam();
  ServerProcess server({"--fps", laggard.fps});
  ASSERT_NE(server.port(), 0) << server.process().err();
  Reader fast(server.port());
  Reader slow(server.port(), ReaderPace{laggard.stopped ? milliseconds(0) : milliseconds(150)});
  ASSERT_TRUE(waitForFrames(fast, 10));
  ASSERT_TRUE(waitForFrames(slow, 3));
  slow.hold(laggard.stopped);

  const auto from = Clock::now();
  const auto window = seconds(5);
  ASSERT_TRUE(waitForFrameAfter(fast, from + window));
  if (laggard.stopped) {
    // What the kernel had buffered comes first, then the frames of now.
    const unsigned now = fast.seen().back().number;
    slow.hold(false);
    EXPECT_TRUE(pollUntil(
        [&] {
          const auto seen = slow.seen();
          return seen.back().number > now;
        },
        seconds(30)))
        << "the stopped reader did not catch up with the stream";
  }
  slow.stop();
  fast.stop();

  const std::vector<Seen> fastFrames = fast.seen();
  const FramesIn taken = framesIn(fastFrames, from, window);
  const double fps = std::atof(laggard.fps);
  if (fps > 0) {
    // Held back, it would miss frames of the pattern's clock, or, with that
    // clock held too, get far fewer.
    EXPECT_LE(taken.skipped, taken.frames / 10) << "the other reader held this one back";
    EXPECT_GE(static_cast<double>(taken.frames), 0.75 * fps * 5)
        << "the other reader held this one back";
  } else {
    EXPECT_GT(taken.frames, 20U * 5) << "as fast as taken, the other reader held this one back";
  }

  // The laggard gets whole frames, each one of those sent, with gaps between.
  EXPECT_EQ(slow.torn(), 0U);
  expectWholeFramesWithGaps(slow.seen(), fastFrames, fps);
}

INSTANTIATE_TEST_SUITE_P(Cases, LaggingReader,
                         testing::Values(Laggard{"StoppedAtARate", "30", true},
                                         Laggard{"SlowAtARate", "30", false},
                                         Laggard{"StoppedAsFastAsTaken", "0", true}),
                         [](const testing::TestParamInfo<Laggard>& info) {
                           return info.param.name;
                         });

TEST(SeveralViewers, ConnectionPastTheLimitWaitsUntilAViewerLeaves) {
  ServerProcess server({"--fps", "30", "--max-viewers", "2"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  Reader first(server.port());
  Reader second(server.port());
  ASSERT_TRUE(waitForFrames(first, 1));
  ASSERT_TRUE(waitForFrames(second, 1));

  const int third = connectTo(server.port());
  ASSERT_GE(third, 0) << "the connection waits in the listen queue, not refused";
  send(third, kStartRequest.data(), kStartRequest.size(), MSG_NOSIGNAL);
  pollfd wait{third, POLLIN, 0};
  EXPECT_EQ(poll(&wait, 1, 1000), 0) << "a third viewer was served past --max-viewers 2";

  first.stop();
  std::vector<unsigned char> frame(F);
  EXPECT_EQ(recv(third, frame.data(), F, MSG_WAITALL), static_cast<ssize_t>(F));
  EXPECT_TRUE(readMarker(frame.data(), kRowBytes).has_value());
  const std::size_t before = second.count();
  EXPECT_TRUE(waitForFrames(second, before + 5)) << "the second viewer stopped";
  close(third);
}

// While a viewer waits for a slot, the status counts it beside the viewers
// that stream; once it streams, it is one of them.
TEST(SeveralViewers, StatusCountsTheViewersThatWaitForASlot) {
  ServerProcess server({"--fps", "30", "--max-viewers", "1", "--status-every", "0.2"},
                       ServerProcess::Status::kShown);
  ASSERT_NE(server.port(), 0) << server.process().err();
  Reader first(server.port());
  ASSERT_TRUE(waitForFrames(first, 1));
  const int second = connectTo(server.port());
  ASSERT_GE(second, 0);
  send(second, kStartRequest.data(), kStartRequest.size(), MSG_NOSIGNAL);
  const std::string waiting = "\nframe-server: 1 viewer, 1 waiting for a slot; 127.0.0.1:";
  ASSERT_TRUE(server.process().waitForErr(waiting, seconds(30))) << server.process().err();

  first.stop();
  std::vector<unsigned char> frame(F);
  EXPECT_EQ(recv(second, frame.data(), F, MSG_WAITALL), static_cast<ssize_t>(F));
  EXPECT_TRUE(pollUntil(
      [&] {
        const std::string err = server.process().err();
        return err.find("\nframe-server: 1 viewer; 127.0.0.1:", err.rfind(waiting)) !=
               std::string::npos;
      },
      seconds(30)))
      << server.process().err();
  close(second);
}

// A connection on the test's side that takes everything until its end, noting
// when its last byte came and when it ended.
struct Taken {
  std::size_t bytes = 0;
  std::size_t whole = 0;  // whole frames in, once the prefix is off
  Received::End end = Received::End::kStillOpen;
  Clock::time_point firstByte;
  Clock::time_point lastByte;
  Clock::time_point ended;
  Bytes head;  // the first bytes
};

Taken takeAll(int fd) {
  Taken taken;
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 10000) != 1) {
      break;
    }
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      taken.end = n == 0                ? Received::End::kFin
                  : errno == ECONNRESET ? Received::End::kReset
                                        : Received::End::kStillOpen;
      break;
    }
    if (taken.head.size() < 8) {
      taken.head.insert(taken.head.end(), buffer.begin(), buffer.begin() + std::min<ssize_t>(n, 8));
    }
    if (taken.bytes == 0) {
      taken.firstByte = Clock::now();
    }
    taken.bytes += static_cast<std::size_t>(n);
    taken.lastByte = Clock::now();
  }
  taken.ended = Clock::now();
  close(fd);
  return taken;
}

struct AidCase {
  const char* name;
  std::vector<std::string> args;
  std::size_t bytes;  // each connection's
  Received::End end;
  Bytes head{};  // what each connection's first bytes are, if it matters
};

void PrintTo(const AidCase& aid, std::ostream* out) {
  *out << aid.name;
}

class TestAidsOnEachConnection : public testing::TestWithParam<AidCase> {};

TEST_P(TestAidsOnEachConnection, CountFromThatConnectionsOwnStart) {
  const AidCase& aid = GetParam();
  std::vector<std::string> args{"--fps", "20"};
  args.insert(args.end(), aid.args.begin(), aid.args.end());
  ServerProcess server(args, ServerProcess::Status::kQuiet, serverWithTestAids());
  ASSERT_NE(server.port(), 0) << server.process().err();

  // The second connection starts two frames into the first, so that it still
  // streams when the first one has its end, a few frames later.
  const int first = connectTo(server.port());
  send(first, kStartRequest.data(), kStartRequest.size(), MSG_NOSIGNAL);
  std::vector<unsigned char> two(2 * F);
  ASSERT_EQ(recv(first, two.data(), two.size(), MSG_WAITALL), static_cast<ssize_t>(two.size()));
  const int second = connectTo(server.port());
  send(second, kStartRequest.data(), kStartRequest.size(), MSG_NOSIGNAL);
  std::thread secondTaker;
  Taken secondTaken;
  secondTaker = std::thread([&] { secondTaken = takeAll(second); });
  Taken firstTaken = takeAll(first);
  firstTaken.bytes += two.size();
  firstTaken.head.assign(two.begin(), two.begin() + 8);
  secondTaker.join();

  for (const Taken* taken : {&firstTaken, &secondTaken}) {
    const char* who = taken == &firstTaken ? "first connection" : "second connection";
    EXPECT_EQ(taken->bytes, aid.bytes) << who;
    EXPECT_EQ(static_cast<int>(taken->end), static_cast<int>(aid.end)) << who;
    const auto headLength =
        static_cast<std::ptrdiff_t>(std::min(taken->head.size(), aid.head.size()));
    EXPECT_EQ(Bytes(taken->head.begin(), taken->head.begin() + headLength), aid.head) << who;
  }
  EXPECT_LT(secondTaken.firstByte, firstTaken.ended)
      << "the second connection was served only after the first one";
  EXPECT_GT(secondTaken.lastByte, firstTaken.ended)
      << "the second connection stopped when the first one ended";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TestAidsOnEachConnection,
    testing::Values(AidCase{"Frames", {"--frames", "6"}, 6 * F, Received::End::kFin},
                    AidCase{"Reset",
                            {"--reset-after", std::to_string(11 * F / 2), "--chunk", "2880"},
                            11 * F / 2,
                            Received::End::kReset},
                    AidCase{"Close", {"--close-after", "8000000"}, 8000000, Received::End::kFin},
                    AidCase{"Prefix",
                            {"--prefix", "3", "--frames", "6"},
                            3 + 6 * F,
                            Received::End::kFin,
                            {0xFF, 0xFF, 0xFF}}),
    [](const testing::TestParamInfo<AidCase>& info) { return info.param.name; });

// Connections that come and go: each takes a frame and leaves, sends a wrong
// request, resets part-way, reads half a frame and leaves, or says nothing.
const char* const kComingAndGoing[] = {"request; take 1f", "send 41 42; await-end fin",
                                       "request; take 1..1f; abort", "request; take 0.5f", ""};

TEST(SeveralViewers, ChurnLeavesTheRateDescriptorsAndMemoryAsTheyWere) {
  const std::uint64_t seed = randomSeed();
  SCOPED_TRACE(seedNote(seed));
  std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
  ServerProcess server({"--fps", "30"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  const pid_t pid = server.process().pid();
  Reader good(server.port());
  ASSERT_TRUE(waitForFrames(good, 5));
  // A first round brings every worker to its working size.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(runClientScript(connectTo(server.port()), kComingAndGoing[i % 5], random), "");
  }
  ASSERT_TRUE(
      pollUntil([&] { return connectionLines(server.process().err()) >= 20; }, seconds(30)));
  const std::size_t descriptors = openDescriptors(pid);
  const double rss = residentMegabytes(pid);

  const auto from = Clock::now();
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(runClientScript(connectTo(server.port()), kComingAndGoing[random() % 5], random), "");
  }
  ASSERT_TRUE(
      pollUntil([&] { return connectionLines(server.process().err()) >= 220; }, seconds(60)))
      << server.process().err();
  const auto window = seconds(5);
  ASSERT_TRUE(waitForFrameAfter(good, from + window));
  good.stop();

  const FramesIn taken = framesIn(good.seen(), from, window);
  EXPECT_LE(taken.skipped, taken.frames / 10) << "the churn held the good reader back";
  EXPECT_GE(taken.frames, 112U) << "the churn held the good reader back";
  // A connection still closing when the first count was made can make that
  // one higher; a leak shows as one more for every connection that leaked.
  EXPECT_TRUE(pollUntil([&] { return openDescriptors(pid) <= descriptors; }, seconds(30)))
      << openDescriptors(pid) << " descriptors open, " << descriptors << " before";
  const double growth = residentMegabytes(pid) - rss;
  RecordProperty("rss_growth_kb", static_cast<int>(growth * 1024));
#ifndef VC_SANITIZED  // the sanitizers' own bookkeeping grows as it goes
  EXPECT_LT(growth, 2.0);
#endif
  EXPECT_TRUE(server.process().running());
}

}  // namespace
