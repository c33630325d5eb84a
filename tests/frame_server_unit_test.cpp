// The frame server's pieces in this process, without a server around them:
// the rate ceiling, the late pictures of an opening, the summed-up log lines,
// the acceptor's counts by host, slot queue and greeting, the feed, the
// pacing clock, the retry policy, the letterbox, what --allow and --source
// take, secrets out of its lines, a frozen picture, and the man page held
// against the table of options and the metrics, the message catalog against
// the kinds of event.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "feed.h"
#include "frame-relay/relay_metrics.h"
#include "journal/events.h"
#include "live/catch_up.h"
#include "live/ceiling.h"
#include "live/frozen.h"
#include "metrics/process.h"
#include "metrics/registry.h"
#include "options.h"
#include "redact.h"
#include "repeats.h"
#include "retry.h"
#include "serve/acceptor.h"
#include "serve/host_counts.h"
#include "serve/slot_queue.h"
#include "sources/fit.h"
#include "sources/pacer.h"
#include "sources/source.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What a console wrote, read back from its file.
class CapturedConsole {
 public:
  CapturedConsole() : file_(std::tmpfile()), console_(false, file_) {}
  ~CapturedConsole() { std::fclose(file_); }
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;

  Console& console() { return console_; }
  std::string text() const {
    std::fflush(file_);
    std::string all;
    std::rewind(file_);
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) {
      all += static_cast<char>(c);
    }
    return all;
  }

 private:
  std::FILE* file_;
  Console console_;
};

// --- The ceiling on a live source's rate.

struct CeilingCase {
  const char* name;
  double fps;
  double comesAtFps;  // the frames' own rate
  double jitter;      // every other frame early by this share of its period
  int frames;
  int admitted;  // at least; at most one more
};

class CeilingTest : public testing::TestWithParam<CeilingCase> {};

TEST_P(CeilingTest, AdmitsAtMostItsRateEvenly) {
  const CeilingCase& test = GetParam();
  Ceiling ceiling(test.fps);
  const Clock::time_point start{};
  int admitted = 0;
  int longestGap = 0;
  int gap = 0;
  for (int i = 0; i < test.frames; ++i) {
    const double wobble = i % 2 == 0 ? 0 : -test.jitter;
    const auto at = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>((i + wobble) / test.comesAtFps));
    if (ceiling.admit(at)) {
      ++admitted;
      longestGap = std::max(longestGap, gap);
      gap = 0;
    } else {
      ++gap;
    }
  }
  EXPECT_GE(admitted, test.admitted);
  EXPECT_LE(admitted, test.admitted + 1);
  // Dropped evenly: no run of drops where one in two goes (a clock's
  // rounding may make one of two).
  if (test.fps > 0 && test.comesAtFps <= 2 * test.fps) {
    EXPECT_LE(longestGap, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CeilingTest,
    testing::Values(CeilingCase{"NoneLetsAllThrough", 0, 1000, 0, 300, 300},
                    CeilingCase{"AtItsRateLosesNone", 30, 30, 0, 300, 300},
                    CeilingCase{"AtItsRateWithJitterLosesNone", 30, 30, 0.45, 300, 300},
                    CeilingCase{"TwiceItsRateHalves", 30, 60, 0, 600, 300},
                    CeilingCase{"ABurstGoesOutAsOne", 30, 1e9, 0, 50, 1}),
    [](const testing::TestParamInfo<CeilingCase>& info) { return info.param.name; });

// --- Lines that a flood would repeat.

constexpr seconds kWindow{10};

RepeatedLines<Event> repeatedLinesTo(Console& console) {
  return {[&console](const std::string& line, Event event) { console.line(line, event); }, kWindow};
}

TEST(RepeatedLines, TheFirstIsWrittenTheRestSummedUpAfterTheWindow) {
  CapturedConsole out;
  RepeatedLines<Event> repeats = repeatedLinesTo(out.console());
  const std::uint32_t host = 0xCB007107;  // 203.0.113.7
  const Clock::time_point start{};
  for (int i = 0; i < 5; ++i) {
    repeats.add(host, "allow", "203.0.113.7", "refused", "203.0.113.7:1: refused",
                start + seconds(i));
  }
  EXPECT_EQ(out.text(), "frame-server: 203.0.113.7:1: refused\n");
  EXPECT_EQ(repeats.flush(start + seconds(1)), start + kWindow);
  repeats.flush(start + kWindow);
  EXPECT_EQ(out.text(),
            "frame-server: 203.0.113.7:1: refused\n"
            "frame-server: 203.0.113.7: 4 more refused in the last 10 s\n");
  EXPECT_EQ(repeats.flush(start + kWindow), Clock::time_point::max());
}

TEST(RepeatedLines, EachHostAndReasonIsItsOwnAndLoopbackIsAlwaysWritten) {
  CapturedConsole out;
  RepeatedLines<Event> repeats = repeatedLinesTo(out.console());
  const Clock::time_point now{};
  repeats.add(0xCB007107, "allow", "a", "refused", "one", now);
  repeats.add(0xCB007108, "allow", "b", "refused", "two", now);
  repeats.add(0xCB007107, "greeting", "a", "refused", "three", now);
  repeats.add(0x7F000001, "allow", "lo", "refused", "four", now);
  repeats.add(0x7F000001, "allow", "lo", "refused", "five", now);
  EXPECT_EQ(out.text(),
            "frame-server: one\nframe-server: two\nframe-server: three\nframe-server: four\n"
            "frame-server: five\n");
}

// --- The acceptor's parts: the counts by host, the slot queue, the greeting.

struct HostCountsCase {
  const char* name;
  std::vector<std::uint32_t> added;  // then one removed, where removed is set
  std::uint32_t removed;
  std::uint32_t next;  // one more from this host
  HostCounts::Bound bound;
  const char* words;
};

class HostCountsTest : public testing::TestWithParam<HostCountsCase> {};

constexpr std::uint32_t kHostA = 0xC0000207;  // 192.0.2.7
constexpr std::uint32_t kHostB = 0xC0000208;
constexpr std::uint32_t kLoopback = 0x7F000001;

TEST_P(HostCountsTest, SaysWhichBoundOneMoreWouldPass) {
  const HostCountsCase& test = GetParam();
  HostCounts counts(3, 2, "connections");
  for (const std::uint32_t host : test.added) {
    counts.add(host);
  }
  if (test.removed != 0) {
    counts.remove(test.removed);
  }
  EXPECT_EQ(counts.full(test.next), test.bound);
  EXPECT_EQ(counts.inWords(test.bound), test.words);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostCountsTest,
    testing::Values(
        HostCountsCase{"UnderBoth", {kHostA}, 0, kHostA, HostCounts::Bound::kNone, ""},
        HostCountsCase{"HostAtItsBound",
                       {kHostA, kHostA},
                       0,
                       kHostA,
                       HostCounts::Bound::kPerHost,
                       "2 connections from this host"},
        HostCountsCase{
            "AnotherHostStillComes", {kHostA, kHostA}, 0, kHostB, HostCounts::Bound::kNone, ""},
        HostCountsCase{"AllAtTheTotal",
                       {kHostA, kHostB, kLoopback},
                       0,
                       kHostB,
                       HostCounts::Bound::kTotal,
                       "3 connections"},
        HostCountsCase{"LoopbackCountsTowardsTheTotalOnly",
                       {kLoopback, kLoopback},
                       0,
                       kLoopback,
                       HostCounts::Bound::kNone,
                       ""},
        HostCountsCase{
            "OneGoneMakesRoom", {kHostA, kHostA}, kHostA, kHostA, HostCounts::Bound::kNone, ""}),
    [](const testing::TestParamInfo<HostCountsCase>& info) { return info.param.name; });

Connection queuedFrom(std::uint32_t host, const std::string& peer) {
  Connection connection;
  connection.host = host;
  connection.peer = peer;
  return connection;
}

// Whether the wake-up is raised, clearing it.
bool raised(const WakeUp& wakeUp) {
  pollfd wait{wakeUp.fd(), POLLIN, 0};
  const bool was = poll(&wait, 1, 0) == 1;
  wakeUp.clear();
  return was;
}

TEST(SlotQueue, ServesInTheOrderTheyCameButAHostAtItsLimitWaitsBehindOthers) {
  SlotQueue slots(1);
  for (const auto& [host, peer] : std::vector<std::pair<std::uint32_t, std::string>>{
           {kHostA, "a1"}, {kHostA, "a2"}, {kHostB, "b1"}, {kLoopback, "l1"}, {kLoopback, "l2"}}) {
    Connection connection = queuedFrom(host, peer);
    slots.opened();
    ASSERT_EQ(slots.add(connection), "");
  }
  std::vector<std::string> served;
  Connection taken;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(slots.next(taken));
    served.push_back(taken.peer);
  }
  // a2 waits while a1 streams; this machine's own are not limited.
  EXPECT_EQ(served, (std::vector<std::string>{"a1", "b1", "l1", "l2"}));
  EXPECT_EQ(slots.counts().streaming, 4);
  slots.done(queuedFrom(kHostA, "a1"));
  ASSERT_TRUE(slots.next(taken));
  EXPECT_EQ(taken.peer, "a2");
  const SlotQueue::Counts counts = slots.counts();
  EXPECT_EQ(counts.open, 4);
  EXPECT_EQ(counts.opened, 5);
  EXPECT_TRUE(raised(slots.changed()));
  EXPECT_FALSE(raised(slots.changed()));
}

TEST(SlotQueue, IsBoundedByHostAndEndsItsWaitsOnAStop) {
  SlotQueue slots(1);
  std::string refused;
  for (int i = 0; refused.empty() && i < 100; ++i) {
    Connection connection = queuedFrom(kHostA, "a" + std::to_string(i));
    refused = slots.add(connection);
  }
  EXPECT_EQ(refused, "16 viewers from this host");
  slots.stop();
  Connection taken;
  EXPECT_FALSE(slots.next(taken));
  EXPECT_EQ(slots.takeWaiting().size(), 16U);
  EXPECT_TRUE(slots.takeWaiting().empty());
}

// A listening socket on a free loopback port.
Descriptor listenOnLoopback(int& port) {
  Descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 8) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {};
  }
  port = ntohs(address.sin_port);
  return listener;
}

struct GreetingCase {
  const char* name;
  bool awaitRequest;
  std::string allow;  // --allow, if any
  std::vector<unsigned char> sent;
  const char* request;  // what the queued connection says of it; null: not queued
  const char* line;     // the line of a connection refused
};

void PrintTo(const GreetingCase& test, std::ostream* out) {
  *out << test.name;
}

class GreetingTest : public testing::TestWithParam<GreetingCase> {};

TEST_P(GreetingTest, QueuesAGoodRequestAndRefusesTheRestWithTheirLines) {
  const GreetingCase& test = GetParam();
  int port = 0;
  Descriptor listener = listenOnLoopback(port);
  ASSERT_TRUE(listener.valid());
  AcceptSettings settings;
  settings.requestTimeout = milliseconds(300);
  settings.awaitRequest = test.awaitRequest;
  std::string wrong;
  std::vector<std::string> warnings;
  ASSERT_TRUE(test.allow.empty() || parseNetworks(test.allow, settings.allow, wrong, warnings));
  CapturedConsole out;
  Stop stop;
  SlotQueue slots(1);
  metrics::Registry metrics;
  auto acceptor =
      std::make_unique<Acceptor>(listener.get(), stop, settings, out.console(), slots, metrics);
  const Descriptor client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  ASSERT_EQ(send(client.get(), test.sent.data(), test.sent.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(test.sent.size()));
  if (test.request != nullptr) {
    auto queued = std::async(std::launch::async, [&slots] {
      Connection connection;
      return slots.next(connection) ? connection.request : std::string("stopped");
    });
    ASSERT_EQ(queued.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_EQ(queued.get(), test.request);
  } else {
    // The line, and then the connection no longer counted open.
    const auto limit = Clock::now() + seconds(30);
    while ((out.text().find(test.line) == std::string::npos || slots.counts().open != 0) &&
           Clock::now() < limit) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_NE(out.text().find(test.line), std::string::npos) << out.text();
    EXPECT_EQ(slots.counts().open, 0);
  }
  stop.request();
  acceptor.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GreetingTest,
    testing::Values(
        GreetingCase{"GoodRequest", true, "", {0x31, 0x00}, "start request ok", nullptr},
        GreetingCase{"NoneAwaited", false, "", {}, "no start request awaited", nullptr},
        GreetingCase{"WrongRequest",
                     true,
                     "",
                     {0x41, 0x42},
                     nullptr,
                     "wrong start request (41 42, expected 31 00), 0 frames sent, 0 skipped, "
                     "closed by the server"},
        GreetingCase{"ShortRequestTimesOut",
                     true,
                     "",
                     {0x31},
                     nullptr,
                     "short start request (31) within 300 ms"},
        GreetingCase{"HostNotAllowed",
                     true,
                     "192.0.2.0/24",
                     {0x31, 0x00},
                     nullptr,
                     "refused, not an address that --allow lets in"}),
    [](const testing::TestParamInfo<GreetingCase>& info) { return info.param.name; });

// --- The feed that one source shares with its viewers.

TEST(FrameFeed, AViewerTakesTheNewestFrameAndSkipsTheOnesBetween) {
  FrameFeed feed(2);
  feed.join();
  for (int i = 0; i < 3; ++i) {
    FrameFeed::Frame* frame = feed.claim();
    frame->image.data[0] = static_cast<unsigned char>(i);
    feed.publish(frame);
  }
  const FrameFeed::Frame* taken = nullptr;
  ASSERT_EQ(feed.take(-1, milliseconds(0), taken), FrameFeed::Take::kFrame);
  EXPECT_EQ(taken->number, 2);
  EXPECT_EQ(taken->image.data[0], 2);
  // While it is sent, no producer is handed its buffer.
  for (int i = 0; i < 10; ++i) {
    FrameFeed::Frame* frame = feed.claim();
    EXPECT_NE(frame, taken);
    feed.publish(frame);
  }
  EXPECT_EQ(taken->image.data[0], 2);
  feed.release(taken);
  ASSERT_EQ(feed.take(2, milliseconds(0), taken), FrameFeed::Take::kFrame);
  EXPECT_EQ(taken->number, 12);
  feed.release(taken);
  EXPECT_EQ(feed.take(12, milliseconds(1), taken), FrameFeed::Take::kWaiting);
}

TEST(FrameFeed, AWithdrawnFrameIsGivenToNobodyAndAnEndIsHadAfterTheLastFrame) {
  FrameFeed feed(1);
  feed.join();
  feed.publish(feed.claim());
  feed.withdraw();
  const FrameFeed::Frame* taken = nullptr;
  EXPECT_EQ(feed.take(-1, milliseconds(1), taken), FrameFeed::Take::kWaiting);
  feed.publish(feed.claim());
  feed.finish(true, "it broke");
  ASSERT_EQ(feed.take(-1, milliseconds(0), taken), FrameFeed::Take::kFrame);
  feed.release(taken);
  EXPECT_EQ(feed.take(taken->number, milliseconds(0), taken), FrameFeed::Take::kEnded);
  EXPECT_TRUE(feed.ended());
  EXPECT_TRUE(feed.failed());
  EXPECT_EQ(feed.problem(), "it broke");
}

TEST(FrameFeed, APacedSourceWaitsForAViewerAndAsFastAsTakenForTheNewestToBeTaken) {
  FrameFeed feed(1);
  bool paused = false;
  std::thread viewer([&] {
    std::this_thread::sleep_for(milliseconds(50));  // the case itself, not a wait
    feed.join();
  });
  EXPECT_TRUE(feed.waitForDemand(true, paused));
  EXPECT_TRUE(paused) << "no viewer streamed while it waited";
  viewer.join();
  feed.publish(feed.claim());
  std::thread taker([&] {
    const FrameFeed::Frame* taken = nullptr;
    ASSERT_EQ(feed.take(-1, seconds(30), taken), FrameFeed::Take::kFrame);
    feed.release(taken);
  });
  paused = false;
  EXPECT_TRUE(feed.waitForDemand(true, paused));
  EXPECT_FALSE(paused);
  taker.join();
  feed.stop();
  EXPECT_FALSE(feed.waitForDemand(false, paused));
}

// --- The pacing clock.

double secondsAfter(Clock::time_point start, Clock::time_point at) {
  return std::chrono::duration<double>(at - start).count();
}

TEST(PaceClock, FramesWithNoClockOfTheirOwnComeAtTheRate) {
  PaceClock clock(10, true);
  const Clock::time_point start{};
  clock.restart(start);
  for (int k = 0; k < 5; ++k) {
    EXPECT_NEAR(secondsAfter(start, clock.due(std::nan(""))), k * 0.1, 1e-9);
  }
}

TEST(PaceClock, TimestampsSetTheTimeAndALoopCarriesOnAStepAfterTheLast) {
  PaceClock clock(25, true);
  const Clock::time_point start{};
  clock.restart(start);
  // A variable rate from 5 s on, then the file starts again at 5 s.
  const std::vector<std::pair<double, double>> stampsAndTimes{
      {5.0, 0.0}, {5.1, 0.1}, {5.3, 0.3}, {5.35, 0.35}, {5.0, 0.40}, {5.05, 0.45}};
  for (const auto& [stamp, at] : stampsAndTimes) {
    EXPECT_NEAR(secondsAfter(start, clock.due(stamp)), at, 1e-6) << "the frame stamped " << stamp;
  }
}

TEST(PaceClock, GivenARateTheTimestampsCountForNothingAndARestartStartsFromZero) {
  PaceClock clock(20, false);
  const Clock::time_point start{};
  clock.restart(start);
  clock.due(7.0);
  EXPECT_NEAR(secondsAfter(start, clock.due(9.0)), 0.05, 1e-9);
  const Clock::time_point later = start + seconds(60);
  clock.restart(later);
  EXPECT_NEAR(secondsAfter(later, clock.due(11.0)), 0.0, 1e-9);
}

// --- A live stream's pictures that the network held while it opened.

TEST(CatchUp, SkipsWhatComesFasterThanItsClockAfterTheFirstUntilOneComesInItsTime) {
  CatchUp catchUp;
  catchUp.restart();
  const Clock::time_point start{};
  const double step = 1.0 / 30;
  int late = 0;
  // The first picture at once; then ten held back, 3 ms apart; then the live ones.
  EXPECT_FALSE(catchUp.late(0, start));
  for (int i = 1; i <= 10; ++i) {
    late += catchUp.late(i * step, start + milliseconds(3 * i));
  }
  EXPECT_EQ(late, 10);
  EXPECT_FALSE(catchUp.caughtUp());
  EXPECT_FALSE(catchUp.late(11 * step, start + milliseconds(30 + 33)));
  EXPECT_TRUE(catchUp.caughtUp());
  EXPECT_EQ(catchUp.skipped(), 10);
  EXPECT_NEAR(catchUp.behind(), 11 * step, 1e-9);  // the first picture's age, on the stream's clock
  // Once live, a clump of pictures is the network's jitter, sent as it comes.
  EXPECT_FALSE(catchUp.late(12 * step, start + milliseconds(100)));
  EXPECT_FALSE(catchUp.late(13 * step, start + milliseconds(101)));
  // Pictures with no clock of their own are never late.
  catchUp.restart();
  EXPECT_FALSE(catchUp.late(std::nan(""), start));
  EXPECT_FALSE(catchUp.late(std::nan(""), start));
}

// --- When a missing source is tried again.

TEST(RetryPolicy, EverySecondForFiveMinutesThenDoublingUpToThirtySecondsAndAgainOnceBack) {
  RetryPolicy retry;
  const Clock::time_point since{};
  EXPECT_EQ(retry.next(since, since), seconds(1));
  EXPECT_EQ(retry.next(since, since + std::chrono::minutes(4)), seconds(1));
  std::vector<long> waits;
  const int kTries = 7;
  waits.reserve(kTries);
  for (int i = 0; i < kTries; ++i) {
    waits.push_back(static_cast<long>(retry.next(since, since + std::chrono::minutes(6)).count()));
  }
  EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 30, 30, 30}));
  retry.reset();
  EXPECT_EQ(retry.next(since, since + std::chrono::minutes(10)), seconds(2));
}

// --- Where a picture of another size stands.

struct AreaCase {
  const char* name;
  int width;
  int height;
  double aspect;
  bool stretch;
  cv::Rect area;
};

class PictureArea : public testing::TestWithParam<AreaCase> {};

TEST_P(PictureArea, KeepsTheShapeCentredUnlessStretched) {
  const AreaCase& test = GetParam();
  EXPECT_EQ(pictureArea(test.width, test.height, test.aspect, test.stretch), test.area);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PictureArea,
    testing::Values(AreaCase{"TheFramesOwnShape", 1920, 1080, 1, false, {0, 0, 960, 540}},
                    AreaCase{"FourByThreeBetweenBars", 640, 480, 1, false, {120, 0, 720, 540}},
                    AreaCase{"WideBelowAndAboveBars", 1920, 600, 1, false, {0, 120, 960, 300}},
                    AreaCase{"WidePixels", 720, 576, 64.0 / 45, false, {0, 0, 960, 540}},
                    AreaCase{"NoAspectIsSquare", 640, 480, 0, false, {120, 0, 720, 540}},
                    AreaCase{"Stretched", 640, 480, 1, true, {0, 0, 960, 540}}),
    [](const testing::TestParamInfo<AreaCase>& info) { return info.param.name; });

TEST(ClearBars, BlacksOutWhatTheAreaLeavesAndNothingElse) {
  cv::Mat frame(540, 960, CV_8UC3, cv::Scalar::all(200));
  const cv::Rect area(120, 10, 720, 500);
  clearBars(frame, area);
  EXPECT_EQ(cv::countNonZero(frame.reshape(1)), area.area() * 3);
  EXPECT_EQ(cv::mean(frame(area))[0], 200);
}

// --- What --allow and --source take.

struct NetworksCase {
  const char* text;
  bool ok;
  const char* wrong;                                // the item refused
  std::vector<std::pair<const char*, bool>> hosts;  // and whether each is in
  int warnings;
};

void PrintTo(const NetworksCase& test, std::ostream* out) {
  *out << '"' << test.text << '"';
}

class Networks : public testing::TestWithParam<NetworksCase> {};

std::uint32_t hostOf(const char* dotted) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
  return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST_P(Networks, AreTakenAsBlocksOfAddresses) {
  const NetworksCase& test = GetParam();
  std::vector<Network> networks;
  std::string wrong;
  std::vector<std::string> warnings;
  ASSERT_EQ(parseNetworks(test.text, networks, wrong, warnings), test.ok);
  if (!test.ok) {
    EXPECT_EQ(wrong, test.wrong);
    return;
  }
  EXPECT_EQ(static_cast<int>(warnings.size()), test.warnings);
  for (const auto& [dotted, in] : test.hosts) {
    const std::uint32_t host = hostOf(dotted);
    const bool found =
        std::any_of(networks.begin(), networks.end(),
                    [host](const Network& network) { return network.contains(host); });
    EXPECT_EQ(found, in) << dotted;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Networks,
    testing::Values(
        NetworksCase{"192.0.2.0/24", true, "", {{"192.0.2.200", true}, {"192.0.3.1", false}}, 0},
        NetworksCase{
            "198.51.100.7", true, "", {{"198.51.100.7", true}, {"198.51.100.8", false}}, 0},
        NetworksCase{"192.0.2.0/24,198.51.100.7",
                     true,
                     "",
                     {{"192.0.2.1", true}, {"198.51.100.7", true}, {"10.0.0.1", false}},
                     0},
        NetworksCase{"192.0.2.77/24", true, "", {{"192.0.2.1", true}}, 1},
        NetworksCase{"0.0.0.0/0", true, "", {{"8.8.8.8", true}}, 0},
        NetworksCase{"192.0.2.0/33", false, "192.0.2.0/33", {}, 0},
        NetworksCase{"192.0.2.0/24,nowhere", false, "nowhere", {}, 0},
        NetworksCase{"192.0.2/24", false, "192.0.2/24", {}, 0},
        NetworksCase{"", false, "", {}, 0}));

TEST(KindOf, NamesEachKindOfSource) {
  const std::vector<std::pair<const char*, SourceKind>> cases{
      {"pattern", SourceKind::kPattern},
      {"-", SourceKind::kStandardInput},
      {"raw:frames.bgr", SourceKind::kRawFile},
      {"camera:0", SourceKind::kCamera},
      {"camera:/dev/video2", SourceKind::kCamera},
      {"rtsp://camera.example/stream1", SourceKind::kUrl},
      {"udp://239.0.0.1:5000", SourceKind::kUrl},
      {"srt+x.1://host", SourceKind::kUrl},
      {"file:///srv/clip.mp4", SourceKind::kFile},
      {"/srv/clip.mp4", SourceKind::kFile},
      {"clip://with/a/colon.mp4x", SourceKind::kUrl},
      {"9x://not/a/scheme", SourceKind::kFile},
      {"a b://not/a/scheme", SourceKind::kFile},
      {"patterns", SourceKind::kFile}};
  for (const auto& [source, kind] : cases) {
    EXPECT_EQ(static_cast<int>(kindOf(source)), static_cast<int>(kind)) << source;
  }
}

// --- Secrets out of what the server writes.

// Each form a secret takes in a camera's URL, as the libraries read one, and
// what must stay readable: the scheme, user, host, port and path, and the
// parameters that are not secrets.
TEST(WithoutSecrets, HidesPasswordsAndSecretParametersAndKeepsTheRest) {
  const std::vector<std::pair<const char*, const char*>> cases{
      // The password, up to the last @ before the host: / # ? @ : in it too.
      {"rtsp://admin:S3cretPw@127.0.0.1:8554/cam", "rtsp://admin:***@127.0.0.1:8554/cam"},
      {"rtsp://admin:S3cretPw@camera.example/stream1", "rtsp://admin:***@camera.example/stream1"},
      {"rtsp://admin:pa@ss:w@rd@camera.example/s", "rtsp://admin:***@camera.example/s"},
      {"rtsp://admin:pa/ss@cam/x", "rtsp://admin:***@cam/x"},
      {"rtsp://admin:pa#ss@cam/x", "rtsp://admin:***@cam/x"},
      {"rtsp://admin:pa?ss@cam/x?token=T", "rtsp://admin:***@cam/x?token=***"},
      {"rtsp://admin:p@ss/w@cam:554/x", "rtsp://admin:***@cam:554/x"},
      {"rtsp://admin:pw@[2001:db8::7]:554/s", "rtsp://admin:***@[2001:db8::7]:554/s"},
      {"RTSP://ADMIN:PW@CAM/X", "RTSP://ADMIN:***@CAM/X"},
      // A scheme written with one slash, or none: the libraries take it all the same.
      {"rtsp:/admin:pw@cam/x", "rtsp:/admin:***@cam/x"},
      {"rtsp:admin:pw@cam/x", "rtsp:admin:***@cam/x"},
      // Secret parameters, whatever their case; the query runs to the end, # included.
      {"http://user:pw@encoder.example/live.ts?token=abc&x=1#top",
       "http://user:***@encoder.example/live.ts?token=***&x=1#top"},
      {"rtsp://cam/x?a=1#frag&token=T", "rtsp://cam/x?a=1#frag&token=***"},
      {"srt://cam:9000?streamid=#!::u=admin,s=SECRET&passphrase=P",
       "srt://cam:9000?streamid=***&passphrase=***"},
      {"srt://192.0.2.5:9000?mode=caller&passphrase=longsecretphrase&latency=500000",
       "srt://192.0.2.5:9000?mode=caller&passphrase=***&latency=500000"},
      {"srt://h:9000?PassPhrase=x&pbkeylen=16", "srt://h:9000?PassPhrase=***&pbkeylen=16"},
      {"https://h/a?Key=1&keyframe=2&PWD=3&pass=4&password=5&auth=6",
       "https://h/a?Key=***&keyframe=2&PWD=***&pass=***&password=***&auth=***"},
      {"https://h/v?apikey=1&api_key=2&access_token=3&secret=4&signature=5&sig=6&X-Amz-"
       "Signature=7&X-Amz-Credential=8&signal=9",
       "https://h/v?apikey=***&api_key=***&access_token=***&secret=***&signature=***&sig=***&X-"
       "Amz-Signature=***&X-Amz-Credential=***&signal=9"},
      // A URL within a query, as it is or percent-encoded.
      {"http://proxy.example/play?url=rtsp://u:p@cam/x&fmt=ts",
       "http://proxy.example/play?url=rtsp://u:***@cam/x&fmt=ts"},
      {"http://proxy.example/play?url=rtsp%3A%2F%2Fu%3Ap%40cam%2Fx&fmt=ts",
       "http://proxy.example/play?url=***&fmt=ts"},
      {"http://proxy.example/play?url=rtsp%3A%2F%2Fcam%2Fx&fmt=ts",
       "http://proxy.example/play?url=rtsp%3A%2F%2Fcam%2Fx&fmt=ts"},
      // Readable: user, host, port, path, and parameters that are no secrets.
      {"rtsp://admin@camera.example/s", "rtsp://admin@camera.example/s"},
      {"rtsp://camera.example:554/s", "rtsp://camera.example:554/s"},
      {"rtsp://[2001:db8::7]:554/s", "rtsp://[2001:db8::7]:554/s"},
      {"udp://239.0.0.1:5000?pkt_size=1316", "udp://239.0.0.1:5000?pkt_size=1316"},
      {"srt://cam:9000?latency=200&mode=caller", "srt://cam:9000?latency=200&mode=caller"},
      {"http://h/path@with/an/at", "http://h/path@with/an/at"},
      {"/srv/frame-server/clip.mp4", "/srv/frame-server/clip.mp4"},
      // URLs within lines.
      {"source not available: rtsp://admin:S3cretPw@127.0.0.1:8554/cam: cannot open: "
       "Connection refused; trying again in 1 s",
       "source not available: rtsp://admin:***@127.0.0.1:8554/cam: cannot open: Connection "
       "refused; trying again in 1 s"},
      {"two: 'rtsp://a:b@h/x' and http://c:d@h/y?key=k",
       "two: 'rtsp://a:***@h/x' and "
       "http://c:***@h/y?key=***"},
      {"listening on 0.0.0.0:2769, source srt://cam:9000?latency=200&passphrase=P live",
       "listening on 0.0.0.0:2769, source srt://cam:9000?latency=200&passphrase=*** live"},
      // The marks of a sentence after a URL stay in the line.
      {"source srt://cam:9000?passphrase=P: cannot open",
       "source srt://cam:9000?passphrase=***: cannot open"},
      {"(from http://h/x?token=T), then http://h/y?key=K.",
       "(from http://h/x?token=***), then http://h/y?key=***."},
      {"203.0.113.7:41234: start request, 3 frames sent, 0 skipped",
       "203.0.113.7:41234: start request, 3 frames sent, 0 skipped"},
      {"not a URL: ://x:y@z", "not a URL: ://x:y@z"}};
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(withoutSecrets(text), shown) << text;
  }
}

// --- The table of options and the man page.

TEST(Options, EveryDefaultIsTakenAsIfGiven) {
  Options options;
  Problem problem;
  char name[] = "frame-server";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(parseOptions(1, argv, options, problem), Parsed::kRun);
  EXPECT_EQ(problem, "");
  for (const Option<Options>& option : optionTable()) {
    if (option.name.empty() || option.byDefault.empty()) {
      continue;
    }
    ASSERT_TRUE(option.set) << option.name;
    Options scratch;
    EXPECT_EQ(option.set(scratch, option.byDefault, "--" + option.name), "") << option.name;
  }
}

// One line of the man page as text: fonts (\\fB ...) taken out, \\- as -, a
// request's words (.BI \\-\\-port " N") as they read, quotes gone.
std::string plainRoff(std::string line) {
  for (std::size_t at = line.find("\\f"); at != std::string::npos; at = line.find("\\f", at)) {
    line.erase(at, 3);
  }
  for (std::size_t at = line.find("\\-"); at != std::string::npos; at = line.find("\\-", at)) {
    line.erase(at, 1);
  }
  if (!line.empty() && line[0] == '.') {
    const std::size_t space = line.find(' ');
    line = space == std::string::npos ? "" : line.substr(space + 1);
    line.erase(std::remove(line.begin(), line.end(), '"'), line.end());
  }
  return line;
}

// Runs of white space as one space.
std::string oneSpaced(const std::string& text) {
  std::istringstream words(text);
  std::string out;
  for (std::string word; words >> word;) {
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

TEST(ManPage, NamesEveryOptionWithItsDefaultAndNoOther) {
  std::ifstream page(VC_SOURCE_DIR "/man/frame-server.1.in");
  ASSERT_TRUE(page.good());
  // Each option's entry: from its .TP and name to the next .TP of its level.
  std::map<std::string, std::string> entries;
  std::string current;
  bool nameNext = false;
  int depth = 0;
  for (std::string line; std::getline(page, line);) {
    if (line.rfind(".RS", 0) == 0) {
      ++depth;
    } else if (line.rfind(".RE", 0) == 0) {
      --depth;
    }
    if (line.rfind(".TP", 0) == 0 && depth == 0) {
      nameNext = true;
      current.clear();
      continue;
    }
    if (line.rfind(".SH", 0) == 0 || line.rfind(".SS", 0) == 0 || line.rfind(".PP", 0) == 0) {
      current.clear();
      continue;
    }
    const std::string text = plainRoff(line);
    if (nameNext) {
      nameNext = false;
      if (text.rfind("--", 0) == 0) {
        current = text.substr(2, text.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", 2) - 2);
        entries[current] = "";
        continue;
      }
    }
    if (!current.empty()) {
      entries[current] += " " + text;
    }
  }
  std::set<std::string> inTable;
  for (const Option<Options>& option : optionTable()) {
    if (option.name.empty()) {
      continue;
    }
    inTable.insert(option.name);
    const auto entry = entries.find(option.name);
    if (entry == entries.end()) {
      ADD_FAILURE() << "the man page has no entry for --" << option.name;
      continue;
    }
    const std::string said = oneSpaced(entry->second);
    std::string byDefault = shownDefault(option);
    std::replace(byDefault.begin(), byDefault.end(), '~', ' ');
    if (!byDefault.empty()) {
      EXPECT_NE(said.find("(default " + byDefault + ")"), std::string::npos)
          << "--" << option.name << ": the man page does not say (default " << byDefault << "):\n"
          << said;
    }
  }
  for (const auto& [name, text] : entries) {
    EXPECT_EQ(inTable.count(name), 1U) << "the man page has --" << name << ", the table has not";
  }
}

// --- A frozen picture.

// A run of pictures at 30 a second: which picture (-1: a new opening), for how
// long, and whether its stream's clock runs (a step a picture) or stands.
struct PictureRun {
  int picture;
  double seconds;
  bool clockRuns;
};

// What the watch must say, and within which seconds of the start.
struct Said {
  FrozenWatch::Change change;
  double from;
  double until;
};

struct FrozenCase {
  const char* name;
  double afterS;
  std::vector<PictureRun> runs;
  std::vector<Said> said;
};

void PrintTo(const FrozenCase& test, std::ostream* out) {
  *out << test.name;
}

class Frozen : public testing::TestWithParam<FrozenCase> {};

TEST_P(Frozen, IsSaidOnceThePictureHasStayedTheSameThatLongAndEndsWithAChange) {
  // Picture i is all i, but for picture 3: picture 0 with its last byte
  // changed, and 4: its first byte changed.
  std::vector<cv::Mat> pictures;
  pictures.reserve(5);
  for (int i = 0; i < 5; ++i) {
    pictures.emplace_back(540, 960, CV_8UC3, cv::Scalar::all(i < 3 ? i : 0));
  }
  pictures[3].data[pictures[3].total() * 3 - 1] = 1;
  pictures[4].data[0] = 1;
  FrozenWatch watch(GetParam().afterS);
  const auto start = Clock::now();
  std::vector<std::pair<FrozenWatch::Change, double>> changes;
  double t = 0;
  double stamp = 0;
  for (const PictureRun& run : GetParam().runs) {
    if (run.picture < 0) {
      watch.restart();
      continue;
    }
    for (const double end = t + run.seconds; t < end; t += 1.0 / 30) {
      stamp += run.clockRuns ? 1.0 / 30 : 0;
      const auto at =
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
      const FrozenWatch::Change change = watch.see(pictures[run.picture], stamp, at);
      if (change != FrozenWatch::Change::kNone) {
        changes.emplace_back(change, t);
      }
    }
  }
  const std::vector<Said>& said = GetParam().said;
  ASSERT_EQ(changes.size(), said.size());
  for (std::size_t i = 0; i < said.size(); ++i) {
    EXPECT_EQ(static_cast<int>(changes[i].first), static_cast<int>(said[i].change)) << i;
    EXPECT_GE(changes[i].second, said[i].from) << i;
    EXPECT_LE(changes[i].second, said[i].until) << i;
  }
}

using FrozenChange = FrozenWatch::Change;
// A change is seen within a round of stripes, 16 pictures at 30 a second.
constexpr double kRound = 16.0 / 30 + 0.05;

INSTANTIATE_TEST_SUITE_P(
    Cases, Frozen,
    testing::Values(
        FrozenCase{"TheSamePictureThenAChange",
                   2,
                   {{0, 5, true}, {1, 1.5, true}},
                   {{FrozenChange::kFroze, 2, 2 + kRound}, {FrozenChange::kMoving, 5, 5 + kRound}}},
        FrozenCase{"AStoppedClockWithChangingBytes",
                   2,
                   {{0, 0.5, true}, {1, 0.1, false}, {2, 0.1, false}, {1, 3, false}, {2, 1, true}},
                   {{FrozenChange::kFroze, 2.5, 2.5 + kRound}, {FrozenChange::kMoving, 3.7, 3.8}}},
        FrozenCase{"PicturesThatChangeNeverFreeze",
                   2,
                   {{0, 1.5, true}, {1, 1.5, true}, {0, 1.5, true}, {1, 1.5, true}},
                   {}},
        FrozenCase{"OneByteChangedAtTheEndIsAChange",
                   1,
                   {{0, 3, true}, {3, 0.9, true}},
                   {{FrozenChange::kFroze, 1, 1 + kRound}, {FrozenChange::kMoving, 3, 3 + kRound}}},
        FrozenCase{"OneByteChangedAtTheStartIsAChange",
                   1,
                   {{0, 3, true}, {4, 0.9, true}},
                   {{FrozenChange::kFroze, 1, 1 + kRound}, {FrozenChange::kMoving, 3, 3 + kRound}}},
        FrozenCase{"ANewOpeningStartsAfresh",
                   2,
                   {{0, 1.5, true}, {-1, 0, true}, {0, 3, true}},
                   {{FrozenChange::kFroze, 3.5, 3.5 + kRound}}},
        FrozenCase{"ZeroIsNever", 0, {{0, 10, false}}, {}}),
    [](const testing::TestParamInfo<FrozenCase>& info) { return info.param.name; });

// --- What the man page and the message catalog explain.

// The families of a text in Prometheus's format that the man page at path
// does not name; named counts them all.
std::vector<std::string> unlistedFamilies(const char* path, const std::string& metricsText,
                                          int& named) {
  std::ifstream page(path);
  EXPECT_TRUE(page.good()) << path;
  std::string text;
  for (std::string line; std::getline(page, line);) {
    text += plainRoff(line) + "\n";
  }
  std::istringstream families(metricsText);
  std::vector<std::string> unlisted;
  named = 0;
  for (std::string line; std::getline(families, line);) {
    if (line.rfind("# TYPE ", 0) != 0) {
      continue;
    }
    const std::string name = line.substr(7, line.find(' ', 7) - 7);
    ++named;
    if (text.find(name) == std::string::npos) {
      unlisted.push_back(name);
    }
  }
  return unlisted;
}

// What the endpoint serves: the program's own, then the process's.
std::string withProcess(const std::string& own) {
  metrics::TextWriter process;
  metrics::writeProcess(process);
  return own + process.text();
}

TEST(ManPage, ListsEveryMetric) {
  metrics::Registry registry;
  registry.keyframeInterval(1);
  registry.picture(false);
  int named = 0;
  EXPECT_EQ(
      unlistedFamilies(VC_SOURCE_DIR "/man/frame-server.1.in", withProcess(registry.text()), named),
      std::vector<std::string>{})
      << "the man page does not list these";
  EXPECT_GE(named, 25);
}

TEST(ManPage, TheRelaysListsEveryRelayMetric) {
  // Counters of a relay that has seen everything, so that the series that
  // wait for their first value are there too.
  RelayCounters counters;
  counters.keyframeIntervalS = 2;
  counters.lastKeyframeAt = 1.8e9;
  counters.lastDataAt = 1.8e9;
  int named = 0;
  EXPECT_EQ(unlistedFamilies(VC_SOURCE_DIR "/man/frame-relay.1.in",
                             withProcess(relayMetricsText(counters, 7001)), named),
            std::vector<std::string>{})
      << "the relay's man page does not list these";
  EXPECT_GE(named, 20);
}

// The package's two catalogs, the frame server's and the relay's, explain
// the kinds of event of both programs between them.
TEST(MessageCatalog, ExplainsEveryKindOfEventAndNoOther) {
  std::map<std::string, std::string> subjects;
  for (const char* file : {VC_SOURCE_DIR "/packaging/frame-server.catalog",
                           VC_SOURCE_DIR "/packaging/frame-relay.catalog"}) {
    std::ifstream catalog(file);
    ASSERT_TRUE(catalog.good()) << file;
    std::string id;
    for (std::string line; std::getline(catalog, line);) {
      if (line.rfind("-- ", 0) == 0) {
        id = line.substr(3);
        EXPECT_EQ(subjects.count(id), 0U) << id << " twice";
        subjects[id] = "";
      } else if (line.rfind("Subject: ", 0) == 0 && !id.empty()) {
        subjects[id] = line.substr(9);
      }
    }
  }
  std::set<std::string> ids;
  for (const EventKind& kind : eventKinds()) {
    if (kind.messageId == nullptr) {
      continue;
    }
    EXPECT_EQ(std::string(kind.messageId).size(), 32U) << kind.name;
    EXPECT_TRUE(ids.insert(kind.messageId).second) << kind.name << ": its id is another's";
    const auto found = subjects.find(kind.messageId);
    ASSERT_NE(found, subjects.end()) << "the catalog does not explain " << kind.name;
    EXPECT_NE(found->second, "") << kind.name << " has no Subject:";
  }
  for (const auto& [catalogued, subject] : subjects) {
    EXPECT_EQ(ids.count(catalogued), 1U) << "a catalog has " << subject << ", the programs not";
  }
  for (std::size_t i = 0; i < eventKinds().size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(eventKinds()[i].event), i) << eventKinds()[i].name;
  }
}

}  // namespace
