// The frame server's pieces in this process, without a server around them:
// the rate ceiling, the late pictures of an opening, the summed-up log lines,
// the feed, the pacing clock, the retry policy, the letterbox, what --allow
// and --source take, secrets out of its lines, a frozen picture, and the man
// page held against the table of options and the metrics, the message
// catalog against the kinds of event.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "feed.h"
#include "journal/events.h"
#include "live/catch_up.h"
#include "live/ceiling.h"
#include "live/frozen.h"
#include "metrics/registry.h"
#include "options.h"
#include "pacer.h"
#include "redact.h"
#include "retry.h"
#include "serve/repeats.h"
#include "sources/fit.h"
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

TEST(RepeatedLines, TheFirstIsWrittenTheRestSummedUpAfterTheWindow) {
  CapturedConsole out;
  RepeatedLines repeats(out.console());
  const std::uint32_t host = 0xCB007107;  // 203.0.113.7
  const Clock::time_point start{};
  for (int i = 0; i < 5; ++i) {
    repeats.add(host, "allow", "203.0.113.7", "refused", "203.0.113.7:1: refused",
                start + seconds(i));
  }
  EXPECT_EQ(out.text(), "frame-server: 203.0.113.7:1: refused\n");
  EXPECT_EQ(repeats.flush(start + seconds(1)), start + RepeatedLines::kWindow);
  repeats.flush(start + RepeatedLines::kWindow);
  EXPECT_EQ(out.text(),
            "frame-server: 203.0.113.7:1: refused\n"
            "frame-server: 203.0.113.7: 4 more refused in the last 10 s\n");
  EXPECT_EQ(repeats.flush(start + RepeatedLines::kWindow), Clock::time_point::max());
}

TEST(RepeatedLines, EachHostAndReasonIsItsOwnAndLoopbackIsAlwaysWritten) {
  CapturedConsole out;
  RepeatedLines repeats(out.console());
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

TEST(ManPage, ListsEveryMetric) {
  std::ifstream page(VC_SOURCE_DIR "/man/frame-server.1.in");
  ASSERT_TRUE(page.good());
  std::string text;
  for (std::string line; std::getline(page, line);) {
    text += plainRoff(line) + "\n";
  }
  metrics::Registry registry;
  registry.keyframeInterval(1);
  registry.picture(false);
  std::istringstream families(registry.text());
  int named = 0;
  for (std::string line; std::getline(families, line);) {
    if (line.rfind("# TYPE ", 0) != 0) {
      continue;
    }
    const std::string name = line.substr(7, line.find(' ', 7) - 7);
    ++named;
    EXPECT_NE(text.find(name), std::string::npos) << "the man page does not list " << name;
  }
  EXPECT_GE(named, 25);
}

TEST(MessageCatalog, ExplainsEveryKindOfEventAndNoOther) {
  std::ifstream catalog(VC_SOURCE_DIR "/packaging/frame-server.catalog");
  ASSERT_TRUE(catalog.good());
  std::map<std::string, std::string> subjects;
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
    EXPECT_EQ(ids.count(catalogued), 1U) << "the catalog has " << subject << ", the server not";
  }
  for (std::size_t i = 0; i < eventKinds().size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(eventKinds()[i].event), i) << eventKinds()[i].name;
  }
}

}  // namespace
