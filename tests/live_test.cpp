// The frame server with live sources, against streams that the tests serve
// themselves: H.264 in MPEG-TS over UDP (to one host and to a multicast
// group), over HTTP and SRT, and RTSP, on clean and lossy paths; raw frames
// from a pipe. Each frame
// carries its number, read back in every frame that a scripted viewer
// receives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/frames.h"
#include "support/gop_relay.h"
#include "support/live_sender.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/reader.h"
#include "support/server_process.h"

// Found by GoogleTest next to Transport, for the names in its output.
void PrintTo(Transport transport, std::ostream* out) {
  *out << nameOf(transport);
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

double secondsOf(Clock::duration length) {
  return std::chrono::duration<double>(length).count();
}

void expectInOrder(const std::vector<Seen>& seen) {
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ASSERT_GT(seen[i].number, seen[i - 1].number) << "frame " << i << " came out of order";
  }
}

// The most frames that came within any one second.
std::size_t busiestSecond(const std::vector<Seen>& seen) {
  std::size_t most = 0;
  for (std::size_t first = 0, last = 0; last < seen.size(); ++last) {
    while (seen[last].at - seen[first].at >= seconds(1)) {
      ++first;
    }
    most = std::max(most, last - first + 1);
  }
  return most;
}

class LiveStream : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::kMulticast) {
      const std::string why = isolateNetworkForMulticast();
      ASSERT_TRUE(why.empty()) << why;
    }
    sender_ = std::make_unique<LiveSender>(GetParam());
  }

  std::unique_ptr<ServerProcess> startServer(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--source", sender_->url()});
    auto server = std::make_unique<ServerProcess>(args);
    EXPECT_NE(server->port(), 0) << server->process().err();
    return server;
  }

  std::string explain(ServerProcess& server) const {
    return "server:\n" + server.process().err() + "sender:\n" + sender_->log();
  }

  std::unique_ptr<LiveSender> sender_;
};

TEST_P(LiveStream, OpensAndStreamsAtTheSendersRateInOrder) {
  auto server = startServer();
  Reader viewer(server->port(), quickPace());
  ASSERT_TRUE(waitForFrames(viewer, 100)) << explain(*server);
  viewer.stop();
  const std::vector<Seen> seen = viewer.seen();
  expectInOrder(seen);
  EXPECT_EQ(viewer.torn(), 0U);
  // After the first second, every frame that the sender made, near enough: a
  // loaded machine may have the server skip one now and then for this reader.
  // Under the sanitizers, on a busy machine, the encoder and the server's own
  // code fall behind and catch up in bursts, whose frames the newest-frame
  // rule skips by design: there the plain build's run is the judge.
#ifndef VC_SANITIZED
  const long long made = seen.back().number - seen[30].number;
  const long long taken = static_cast<long long>(seen.size()) - 1 - 30;
  EXPECT_LE(made - taken, std::max(3LL, made / 10)) << "frames of the sender's were left out\n"
                                                    << explain(*server);
#endif
  // And as they came, not held in a queue that grows.
  const auto last = sender_->madeAt(seen.back().number);
  ASSERT_TRUE(last.has_value());
  EXPECT_LT(seen.back().at - *last, milliseconds(1500))
      << "the newest frame came " << secondsOf(seen.back().at - *last)
      << " s after the sender made it\n"
      << explain(*server);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LiveStream,
                         testing::Values(Transport::kUdp, Transport::kMulticast, Transport::kHttp,
                                         Transport::kRtsp),
                         [](const testing::TestParamInfo<Transport>& info) {
                           return nameOf(info.param);
                         });

class LateViewer : public LiveStream {};

TEST_P(LateViewer, ComingFifteenSecondsLateIsShownTheLivePicture) {
  auto server = startServer();
  ASSERT_TRUE(pollUntil([&] { return sender_->newest() >= 15LL * 30; }, seconds(60)));
  Reader late(server->port());
  ASSERT_TRUE(waitForFrames(late, 10)) << explain(*server);
  late.stop();
  for (const Seen& frame : late.seen()) {
    const auto made = sender_->madeAt(frame.number);
    ASSERT_TRUE(made.has_value()) << "frame " << frame.number << " was never made";
    EXPECT_LT(frame.at - *made, milliseconds(1500))
        << "frame " << frame.number << " came " << secondsOf(frame.at - *made)
        << " s after the sender made it";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LateViewer, testing::Values(Transport::kUdp, Transport::kRtsp),
                         [](const testing::TestParamInfo<Transport>& info) {
                           return nameOf(info.param);
                         });

class SenderPause : public LiveStream {};

TEST_P(SenderPause, TheViewerStaysAndTheLivePictureFollowsWithNoOldFrameAndNoBurst) {
  auto server = startServer({"--fps", "30"});
  Reader viewer(server->port());
  ASSERT_TRUE(waitForFrames(viewer, 60)) << explain(*server);
  const long long before = sender_->newest();
  sender_->pause(seconds(6));
  ASSERT_TRUE(pollUntil([&] { return sender_->newest() > before; }, seconds(60)));
  const auto back = *sender_->madeAt(static_cast<unsigned>(sender_->newest()));
  ASSERT_TRUE(pollUntil(
      [&] {
        const auto seen = viewer.seen();
        return !seen.empty() && seen.back().number > before;
      },
      seconds(60)))
      << explain(*server);
  const auto firstAfter = viewer.seen().back().at;
  EXPECT_LE(firstAfter - sender_->servedSince(back, firstAfter), seconds(5))
      << "the frames followed late: " << secondsOf(firstAfter - back)
      << " s after the sender's return\n"
      << explain(*server);
  const std::size_t count = viewer.count();
  ASSERT_TRUE(waitForFrames(viewer, count + 60)) << explain(*server);
  EXPECT_FALSE(viewer.ended()) << "the server closed the viewer's connection";
  EXPECT_TRUE(server->process().running());
  viewer.stop();

  const std::vector<Seen> seen = viewer.seen();
  expectInOrder(seen);
  for (const Seen& frame : seen) {
    if (frame.at >= back) {
      EXPECT_GT(static_cast<long long>(frame.number), before)
          << "frame " << frame.number << ", from before the pause, came after it";
    }
  }
  EXPECT_LE(busiestSecond(seen), 36U) << "a burst of frames";
  EXPECT_NE(server->process().err().find("source back after "), std::string::npos)
      << explain(*server);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SenderPause, testing::Values(Transport::kUdp, Transport::kRtsp),
                         [](const testing::TestParamInfo<Transport>& info) {
                           return nameOf(info.param);
                         });

TEST(LiveSource, AnHttpStreamThatEndsAndIsOfferedAgainIsOpenedAgain) {
  LiveSender sender(Transport::kHttp);
  ServerProcess server({"--source", sender.url()});
  ASSERT_NE(server.port(), 0) << server.process().err();
  Reader viewer(server.port());
  ASSERT_TRUE(waitForFrames(viewer, 30)) << server.process().err();
  sender.end();
  const long long before = sender.newest();
  ASSERT_TRUE(server.process().waitForErr("source lost: ", seconds(30))) << server.process().err();
  sender.offer();
  EXPECT_TRUE(pollUntil(
      [&] {
        const auto seen = viewer.seen();
        return !seen.empty() && seen.back().number > before;
      },
      seconds(60)))
      << server.process().err();
  EXPECT_FALSE(viewer.ended()) << "the server closed the viewer's connection";
  EXPECT_TRUE(server.process().running());
  EXPECT_NE(server.process().err().find("source back after "), std::string::npos);
}

// A camera that restarts: away for 20 s, then live again within seconds of
// its return, to the same viewer, with nothing from before.
TEST(LiveSource, AnRtspCameraAwayForTwentySecondsIsLiveSoonAfterItsReturn) {
  LiveSender sender(Transport::kRtsp);
  ServerProcess server({"--source", sender.url()});
  ASSERT_NE(server.port(), 0) << server.process().err();
  Reader viewer(server.port());
  ASSERT_TRUE(waitForFrames(viewer, 30)) << server.process().err();
  sender.end();
  const long long before = sender.newest();
  ASSERT_TRUE(server.process().waitForErr("source lost: ", seconds(30))) << server.process().err();
  // Long enough for waits that doubled (1, 2, 4, 8 s) to put the next try
  // well past the return.
  std::this_thread::sleep_for(seconds(20));
  const auto back = sender.offer();
  ASSERT_TRUE(pollUntil(
      [&] {
        const auto seen = viewer.seen();
        return !seen.empty() && seen.back().number > before;
      },
      seconds(60)))
      << server.process().err();
  const auto came = Clock::now();
  // The server's next call came soon after the return, in its one-second
  // retries, not after a wait that doubled.
  const auto calls = sender.connections();
  const auto firstCall =
      std::find_if(calls.begin(), calls.end(), [&](auto at) { return at >= back; });
  ASSERT_NE(firstCall, calls.end()) << sender.log();
  EXPECT_LT(*firstCall - back, seconds(4))
      << "the server called the camera " << secondsOf(*firstCall - back) << " s after its return\n"
      << server.process().err() << sender.log();
  const auto served = sender.servedSince(back, came);
  EXPECT_LT(came - served, seconds(5))
      << "the first new frame came " << secondsOf(came - back) << " s after the camera's return, "
      << secondsOf(came - served) << " s after the call it answered (the return at "
      << secondsOf(back.time_since_epoch()) << " s on CLOCK_MONOTONIC)\n"
      << server.process().err() << sender.log();
  EXPECT_FALSE(viewer.ended()) << "the server closed the viewer's connection";
  for (const Seen& frame : viewer.seen()) {
    if (frame.at >= back) {
      EXPECT_GT(static_cast<long long>(frame.number), before)
          << "frame " << frame.number << ", from before the outage, came after it";
    }
  }
}

// A URL where a connection is taken but nothing ever answers.
class SilentUrl {
 public:
  SilentUrl() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen for the silent URL";
    }
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/camera";
  }
  ~SilentUrl() { close(fd_); }
  SilentUrl(const SilentUrl&) = delete;
  SilentUrl& operator=(const SilentUrl&) = delete;
  const std::string& url() const { return url_; }

 private:
  int fd_;
  std::string url_;
};

TEST(LiveSource, AUrlThatAnswersNothingIsNamedAndTriedAgainEachSecond) {
  SilentUrl silent;
  ServerProcess server({"--source", silent.url(), "--source-timeout", "1", "--status-every", "1"},
                       ServerProcess::Status::kShown);
  ASSERT_NE(server.port(), 0) << server.process().err();
  // Tried again a second apart in its first minutes: no status in its first
  // 10 s names a longer wait. The log has one line for the reason, not one
  // for each try.
  ASSERT_TRUE(server.process().waitForErr("source not available for 10 s", seconds(60)))
      << server.process().err();
  const std::string err = server.process().err();
  EXPECT_NE(err.find("source not available: " + silent.url() + ": "), std::string::npos) << err;
  EXPECT_LE(longestRetryWait(err), 1) << err;
  EXPECT_EQ(err.find("still not available"), std::string::npos) << err;
  EXPECT_EQ(err.find("No such file"), std::string::npos) << err;
  EXPECT_TRUE(server.process().running());
}

TEST(LiveSource, GivingUpEndsWithStatusOneAndTheReason) {
  SilentUrl silent;
  ServerProcess server({"--source", silent.url(), "--source-timeout", "1", "--give-up-after", "3"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  const auto status = server.process().waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value()) << server.process().err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(server.process().err().find("gave up on the source after "), std::string::npos)
      << server.process().err();
  EXPECT_NE(server.process().err().find(silent.url()), std::string::npos);
}

// Numbered raw frames written at 30 a second into a pipe, as a producer does.
class RawProducer {
 public:
  RawProducer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
    std::signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this] { run(); });
  }
  // The server has gone by now (it was started after the producer): with the
  // read end closed here too, a write that waits for room fails at once.
  ~RawProducer() {
    stopping_ = true;
    close(read_);
    thread_.join();
    close(write_);
  }
  RawProducer(const RawProducer&) = delete;
  RawProducer& operator=(const RawProducer&) = delete;

  int readEnd() const { return read_; }
  long long newest() const { return newest_; }
  std::optional<Clock::time_point> madeAt(unsigned number) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return number < made_.size() ? std::optional<Clock::time_point>(made_[number]) : std::nullopt;
  }

 private:
  void run() {
    std::vector<unsigned char> frame(kFrameBytes);
    const auto start = Clock::now();
    for (unsigned k = 0; !stopping_; ++k) {
      std::this_thread::sleep_until(start + k * milliseconds(1000) / 30);
      drawNumberedFrame(frame.data(), k);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        made_.push_back(Clock::now());
      }
      newest_ = k;
      if (!writeWhole(write_, frame.data(), frame.size())) {
        return;
      }
    }
  }

  int read_ = -1;
  int write_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> newest_{-1};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> made_;
  std::thread thread_;
};

TEST(LiveSource, RawPipeWithLiveShowsALateViewerTheLiveFrame) {
  RawProducer producer;
  const int input = producer.readEnd();
  ServerProcess server({"--source", "-", "--live"}, ServerProcess::Status::kQuiet, {}, "/dev/null",
                       [input] { dup2(input, 0); });
  ASSERT_NE(server.port(), 0) << server.process().err();
  ASSERT_TRUE(pollUntil([&] { return producer.newest() >= 3LL * 30; }, seconds(60)));
  Reader late(server.port());
  ASSERT_TRUE(waitForFrames(late, 5)) << server.process().err();
  late.stop();
  for (const Seen& frame : late.seen()) {
    const auto made = producer.madeAt(frame.number);
    ASSERT_TRUE(made.has_value());
    EXPECT_LT(frame.at - *made, milliseconds(1500))
        << "frame " << frame.number << " came " << secondsOf(frame.at - *made)
        << " s after it was made";
  }
}

TEST(LiveSource, RawPipeWithLiveNoticesAProducerThatFailsAtOnce) {
  ServerProcess server({"--source", "-", "--live"});
  const auto status = server.process().waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value()) << "a producer that gave nothing went unnoticed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(server.process().err().find("standard input ended"), std::string::npos)
      << server.process().err();
}

// A network path that loses packets: the test's own network, where a share
// of the datagrams that come in is dropped at random, as on a lossy link.
struct LossyPath {
  const char* name;
  Transport transport;
  std::vector<std::string> serverArgs;
  const char* urlOptions;  // added to the source's URL
  SenderPictures pictures;
  double lossPercent;  // of the datagrams
  bool whole;          // nothing damaged may come: every picture whole
};

void PrintTo(const LossyPath& path, std::ostream* out) {
  *out << path.name;
}

// The longest time with no frame from from on: between two of the arrivals,
// or from the last one to now, less a second for the reader's stop.
Clock::duration longestGap(const std::vector<Clock::time_point>& arrivals, Clock::time_point from) {
  std::vector<Clock::time_point> came;
  for (const auto at : arrivals) {
    if (at >= from) {
      came.push_back(at);
    }
  }
  Clock::duration longest{};
  for (std::size_t i = 1; i < came.size(); ++i) {
    longest = std::max(longest, came[i] - came[i - 1]);
  }
  return came.empty() ? Clock::now() - from
                      : std::max(longest, Clock::now() - came.back() - seconds(1));
}

class OverALossyPath : public testing::TestWithParam<LossyPath> {};

// For 20 s the pictures keep coming at the stream's pace: a lost packet costs
// a picture or a smear, never the stream.
TEST_P(OverALossyPath, PicturesKeepComing) {
  const LossyPath& path = GetParam();
  std::string why = isolateNetworkForMulticast();
  ASSERT_TRUE(why.empty()) << why;
  if (path.lossPercent > 0) {
    why = loseAtRandom(path.lossPercent);
    ASSERT_TRUE(why.empty()) << why;
  }
  LiveSender sender(path.transport, 30, "127.0.0.1", path.pictures);
  std::vector<std::string> args{"--source", sender.url() + path.urlOptions, "--status-every", "1"};
  args.insert(args.end(), path.serverArgs.begin(), path.serverArgs.end());
  ServerProcess server(args, ServerProcess::Status::kShown);
  ASSERT_NE(server.port(), 0) << server.process().err();
  Reader viewer(server.port(), quickPace(path.whole));
  auto explain = [&] { return "server:\n" + server.process().err() + "sender:\n" + sender.log(); };
  ASSERT_TRUE(waitForFrames(viewer, 30)) << explain();
  const auto from = Clock::now();
  std::this_thread::sleep_for(seconds(20));  // what the stream does over a while
  viewer.stop();
  std::vector<Seen> seen;
  for (const Seen& frame : viewer.seen()) {
    if (frame.at >= from) {
      seen.push_back(frame);
    }
  }
  ASSERT_GT(seen.size(), 2U) << explain();
  // A damaged picture may show its number as that of one before it, in the
  // place of what was lost: only whole pictures come in order.
  if (path.whole) {
    expectInOrder(seen);
  }
  // The picture moves on: frames come, damaged ones too (over RTP a lost
  // packet may smear the number's rows up to the next keyframe).
  const Clock::duration longest = longestGap(viewer.arrivals(), from);
#ifdef VC_SANITIZED  // there the encoder and the server fall behind in bursts
  const auto gapAllowed = seconds(3);
#else
  const auto gapAllowed = seconds(1);
#endif
  EXPECT_LE(longest, gapAllowed) << "no picture came for " << secondsOf(longest) << " s\n"
                                 << explain();
  const long long made = seen.back().number - seen.front().number + 1;
  EXPECT_GE(static_cast<long long>(seen.size()) * 2, made)
      << seen.size() << " of the sender's " << made << " frames came\n"
      << explain();
  if (path.whole) {
    EXPECT_EQ(viewer.torn(), 0U) << "pictures came in parts\n" << explain();
    EXPECT_EQ(server.process().err().find("damaged"), std::string::npos) << explain();
  } else {
    // What was lost is said, and counted.
    EXPECT_NE(server.process().err().find("source damaged: "), std::string::npos) << explain();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OverALossyPath,
    testing::Values(
        LossyPath{"MulticastLosingTwoPercent", Transport::kMulticast, {}, "", {1, true}, 2, false},
        LossyPath{"RtspOverUdpLosingTwoPercent",
                  Transport::kRtsp,
                  {"--rtsp-transport", "udp"},
                  "",
                  {1, true},
                  2,
                  false},
        // 500 ms (SRT's latency is in microseconds), not the default 120 ms:
        // a loaded machine can hold up the encoder's resend for longer than
        // 120 ms, and a late resend is a picture lost.
        LossyPath{
            "SrtLosingTwoPercent", Transport::kSrt, {}, "&latency=500000", {1, true}, 2, true},
        LossyPath{"RtspOverUdpFourSlicesAPicture",
                  Transport::kRtsp,
                  {"--rtsp-transport", "udp"},
                  "",
                  {4, false},
                  0,
                  true},
        LossyPath{
            "MulticastFourSlicesAPicture", Transport::kMulticast, {}, "", {4, false}, 0, true}),
    [](const testing::TestParamInfo<LossyPath>& info) { return std::string(info.param.name); });

// With --damaged hold, a stream that loses data is counted and said to be
// damaged, and the viewers are sent whole pictures only.
TEST(LiveSource, DamagedPicturesAreCountedAndHeldBack) {
  std::string why = isolateNetworkForMulticast();
  ASSERT_TRUE(why.empty()) << why;
  why = loseAtRandom(2);
  ASSERT_TRUE(why.empty()) << why;
  LiveSender sender(Transport::kMulticast);
  ServerProcess server({"--source", sender.url(), "--damaged", "hold", "--status-every", "1"},
                       ServerProcess::Status::kShown);
  ASSERT_NE(server.port(), 0) << server.process().err();
  Reader viewer(server.port(), quickPace(true));
  ASSERT_TRUE(server.process().waitForErr(
      "source damaged: pictures come with data lost; holding the last whole picture", seconds(60)))
      << server.process().err();
  ASSERT_TRUE(server.process().waitForErr(" damaged pictures", seconds(60)))
      << server.process().err();
  ASSERT_TRUE(waitForFrames(viewer, 300)) << server.process().err();
  viewer.stop();
  const std::string err = server.process().err();
  EXPECT_NE(err.find("source whole again after "), std::string::npos) << err;
  // The status gives the number since the one before it.
  const std::vector<long long> damaged = damagedInStatus(err);
  EXPECT_TRUE(std::any_of(damaged.begin(), damaged.end(), [](long long n) { return n > 0; }))
      << "no status counted damaged pictures\n"
      << err;
  EXPECT_EQ(viewer.torn(), 0U) << "a damaged picture came\n" << err;
  // One line where the damage starts and one where it ends, not one a picture.
  std::size_t lines = 0;
  for (auto at = err.find("source damaged: "); at != std::string::npos;
       at = err.find("source damaged: ", at + 1)) {
    ++lines;
  }
  EXPECT_LT(lines * 2, viewer.count()) << err;
}

// Cameras whose keyframes are far apart, or that send none and refresh the
// picture a stripe at a time: while the stream's packets come, the server
// waits for its first keyframe, says so, and neither calls the source lost
// nor opens it again. Its first whole picture comes within the interval (2 s
// more for the start); with --damaged early, a first picture at once. A
// stream whose packets stop is lost all the same. Each server starts where
// the stream stands, not at a keyframe.
struct KeyframeCase {
  const char* name;
  Transport transport;
  double interval;  // between keyframes, or the refresh period
  bool intraRefresh;
  bool hevc;
};

void PrintTo(const KeyframeCase& test, std::ostream* out) {
  *out << test.name;
}

class FarApartKeyframes : public testing::TestWithParam<KeyframeCase> {};

TEST_P(FarApartKeyframes, AreWaitedForAndTheFirstPicturesComeAsSoonAsTheStreamAllows) {
  const KeyframeCase& test = GetParam();
  if (test.transport == Transport::kMulticast) {
    const std::string why = isolateNetworkForMulticast();
    ASSERT_TRUE(why.empty()) << why;
  }
  SenderPictures pictures;
  pictures.keyframeEvery = test.intraRefresh ? 1 : test.interval;
  pictures.intraRefresh = test.intraRefresh ? test.interval : 0;
  pictures.hevc = test.hevc;
  pictures.repeatParameterSets = true;
  LiveSender sender(test.transport, 30, "127.0.0.1", pictures);
  ASSERT_TRUE(pollUntil([&] { return sender.newest() >= 45; }, seconds(60))) << sender.log();
  const auto start = Clock::now();
  ServerProcess whole({"--source", sender.url(), "--status-every", "1"},
                      ServerProcess::Status::kShown);
  ServerProcess early({"--source", sender.url(), "--damaged", "early"},
                      ServerProcess::Status::kShown);
  ASSERT_NE(whole.port(), 0) << whole.process().err();
  ASSERT_NE(early.port(), 0) << early.process().err();
  Reader soon(early.port(), quickPace());
  Reader first(whole.port(), quickPace(true));
  const auto limit = seconds(static_cast<int>(test.interval) + 30);
  ASSERT_TRUE(pollUntil([&] { return !soon.arrivals().empty(); }, limit)) << early.process().err();
  EXPECT_LT(soon.arrivals().front() - start, milliseconds(1500))
      << "with --damaged early, the first picture came after "
      << secondsOf(soon.arrivals().front() - start) << " s\n"
      << early.process().err();
  ASSERT_TRUE(pollUntil([&] { return !first.seen().empty(); }, limit)) << whole.process().err();
  const auto wholeAfter = first.seen().front().at - start;
  EXPECT_LT(wholeAfter, std::chrono::duration<double>(test.interval + 2))
      << "the first whole picture came after " << secondsOf(wholeAfter) << " s\n"
      << whole.process().err();
  if (test.interval >= 5 && !test.intraRefresh) {
    EXPECT_NE(whole.process().err().find("source waiting for the stream's first keyframe"),
              std::string::npos)
        << whole.process().err();
  }
  const std::string meanwhile = whole.process().err();
  for (const char* wrong :
       {"source lost", "gives no pictures", "not available: ", "trying again"}) {
    EXPECT_EQ(meanwhile.find(wrong), std::string::npos)
        << "while its packets came, '" << wrong << "':\n"
        << meanwhile;
  }
  EXPECT_EQ(first.torn(), 0U) << "pictures that were not whole were sent\n"
                              << whole.process().err();
  sender.end();
  EXPECT_TRUE(whole.process().waitForErr("source lost: ", seconds(30))) << whole.process().err();
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, FarApartKeyframes,
    testing::Values(
        KeyframeCase{"MulticastEverySecond", Transport::kMulticast, 1, false, false},
        KeyframeCase{"MulticastEveryTenSeconds", Transport::kMulticast, 10, false, false},
        KeyframeCase{"MulticastEveryTwentySeconds", Transport::kMulticast, 20, false, false},
        KeyframeCase{"MulticastIntraRefresh", Transport::kMulticast, 1, true, false},
        KeyframeCase{"MulticastHevcEveryTenSeconds", Transport::kMulticast, 10, false, true},
        KeyframeCase{"RtspEverySecond", Transport::kRtsp, 1, false, false},
        KeyframeCase{"RtspEveryTenSeconds", Transport::kRtsp, 10, false, false},
        KeyframeCase{"RtspEveryTwentySeconds", Transport::kRtsp, 20, false, false},
        KeyframeCase{"RtspIntraRefresh", Transport::kRtsp, 1, true, false}),
    [](const testing::TestParamInfo<KeyframeCase>& info) { return info.param.name; });

// Each line of the server's that holds secret, for a failure's message.
std::string linesHolding(const std::string& log, const std::string& secret) {
  std::istringstream lines(log);
  std::string holding;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(secret) != std::string::npos) {
      holding += line + "\n";
    }
  }
  return holding;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// A camera that asks for a login: the right one is served; a wrong one gets
// a line that says so and is not tried again for a minute, where every
// second would have many a camera lock the account; no line holds either.
TEST(LiveSource, ACameraThatAsksForALoginIsServedWithTheRightOneAndSparedAWrongOne) {
  const std::string password = "S3cretPw";
  const std::string wrong = "Wr0ngPw";
  LiveSender camera(Transport::kRtsp, 30, "127.0.0.1", {}, {"admin", password});
  {
    ServerProcess server({"--source", camera.url()}, ServerProcess::Status::kShown);
    ASSERT_NE(server.port(), 0) << server.process().err();
    Reader viewer(server.port());
    ASSERT_TRUE(waitForFrames(viewer, 30)) << server.process().err() << camera.log();
    viewer.stop();
    EXPECT_EQ(linesHolding(server.process().err(), password), "");
    EXPECT_NE(server.process().err().find("rtsp://admin:***@127.0.0.1:"), std::string::npos)
        << server.process().err();
  }
  EXPECT_EQ(camera.refusedLogins(), 0) << camera.log();

  ServerProcess server({"--source", replaced(camera.url(), password, wrong), "--status-every", "1"},
                       ServerProcess::Status::kShown);
  ASSERT_NE(server.port(), 0) << server.process().err();
  ASSERT_TRUE(server.process().waitForErr("source refused the login", seconds(30)))
      << server.process().err();
  // Ten seconds on, by the status's count: one login, the next a minute after it.
  ASSERT_TRUE(server.process().waitForErr("; trying again in 50 s", seconds(60)))
      << server.process().err();
  EXPECT_EQ(camera.refusedLogins(), 1) << camera.log();
  EXPECT_EQ(linesHolding(server.process().err(), wrong), "");
  EXPECT_EQ(linesHolding(server.process().err(), password), "");
}

// SRT with a passphrase: the stream is encrypted on the path (a relay between
// the two ends looks at every data packet) and served whole; a wrong
// passphrase gets its line; no line holds either.
TEST(LiveSource, AnSrtLinkWithAPassphraseComesEncryptedAndAWrongOneIsRefused) {
  const std::string passphrase = "a-long-passphrase";
  const std::string wrong = "the-wrong-passphrase";
  SenderPictures busy;  // full datagrams, each a whole picture's worth of MPEG-TS packets
  busy.busy = true;
  LiveSender sender(Transport::kSrt, 30, "127.0.0.1", busy, {"", passphrase});
  SrtRelay relay(sender.port());
  const std::string url =
      "srt://127.0.0.1:" + std::to_string(relay.port()) + "?mode=caller&latency=500000&passphrase=";
  {
    ServerProcess server({"--source", url + wrong}, ServerProcess::Status::kShown);
    ASSERT_NE(server.port(), 0) << server.process().err();
    ASSERT_TRUE(server.process().waitForErr("source refused the login", seconds(30)))
        << server.process().err();
    EXPECT_EQ(linesHolding(server.process().err(), wrong), "");
  }
  ServerProcess server({"--source", url + passphrase}, ServerProcess::Status::kShown);
  ASSERT_NE(server.port(), 0) << server.process().err();
  Reader viewer(server.port());
  ASSERT_TRUE(waitForFrames(viewer, 60)) << server.process().err() << sender.log();
  viewer.stop();
  EXPECT_EQ(viewer.torn(), 0U);
  EXPECT_EQ(linesHolding(server.process().err(), passphrase), "");
  const SrtRelay::Seen seen = relay.seen();
  EXPECT_GT(seen.data, 60) << "SRT data packets passed on";
  EXPECT_EQ(seen.encrypted, seen.data) << "SRT data packets not encrypted";
  EXPECT_GT(seen.checked, 30) << "SRT data packets of whole MPEG-TS packets";
  EXPECT_EQ(seen.clear, 0) << "SRT data packets with MPEG-TS in the clear";
}

// Packets come, but nothing in them decodes to a picture (a stream whose
// keyframes never come): lost all the same, and opened again.
TEST(LiveSource, AStreamThatDecodesToNothingIsLostAndOpenedAgain) {
  const int port = freePort(false);
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  auto send = [&](bool pictures) {
    std::vector<std::string> args{
        "-hide_banner", "-loglevel",   "error",   "-re",
        "-f",           "lavfi",       "-i",      "testsrc2=size=960x540:rate=30",
        "-c:v",         "libx264",     "-preset", "ultrafast",
        "-tune",        "zerolatency", "-g",      "30",
        "-pix_fmt",     "yuv420p"};
    if (!pictures) {
      // Its keyframes taken out: the rest refers to pictures that never came.
      args.insert(args.end(), {"-bsf:v", "filter_units=remove_types=5"});
    }
    args.insert(args.end(), {"-f", "mpegts", url + "?pkt_size=1316"});
    return std::make_unique<Process>("/usr/bin/ffmpeg", args);
  };
  auto sender = send(false);
  // With no keyframe ever, it waits for one no longer than --keyframe-wait.
  ServerProcess server(
      {"--source", url, "--source-timeout", "2", "--keyframe-wait", "3", "--status-every", "1"},
      ServerProcess::Status::kShown);
  ASSERT_NE(server.port(), 0) << server.process().err();
  ASSERT_TRUE(server.process().waitForErr("source gives no pictures: ", seconds(30)))
      << server.process().err() << sender->err();
  EXPECT_EQ(server.process().err().find("source live"), std::string::npos);
  EXPECT_TRUE(server.process().running());
  // The same source, giving pictures now, is opened again and is live.
  sender.reset();
  sender = send(true);
  EXPECT_TRUE(server.process().waitForErr("source live", seconds(30)))
      << server.process().err() << sender->err();
}

// A relay that sends a new client its last group of pictures at once, from
// the keyframe seconds ago: the viewer's first picture is that keyframe,
// and the next one is the live picture, with none of the seconds between
// played. The burst is decoded on the threads that the stream needs, one
// for 960x540, from the start: each frame thread more would hold every
// picture back by a frame until the next keyframe.
TEST(LiveSource, ARelaysBurstGivesTheKeyframeAtOnceAndThenTheLivePictureWithNothingBetween) {
  SenderPictures pictures;
  pictures.keyframeEvery = 10;
  LiveSender sender(Transport::kUdp, 30, "127.0.0.1", pictures);
  GopRelay relay(sender.port());
  // Seconds of the stream kept since its keyframe: the burst to come.
  ASSERT_TRUE(pollUntil(
      [&] {
        const auto since = relay.keptSince();
        return since != GopRelay::Clock::time_point{} && Clock::now() - since > seconds(4);
      },
      seconds(60)))
      << sender.log();
  ServerProcess server({"--source", "tcp://127.0.0.1:" + std::to_string(relay.port())},
                       ServerProcess::Status::kShown);
  ASSERT_NE(server.port(), 0) << server.process().err();
  ReaderPace quick;
  quick.hashes = false;
  Reader viewer(server.port(), quick);
  ASSERT_TRUE(waitForFrames(viewer, 60)) << server.process().err();
  const std::vector<Seen> seen = viewer.seen();
  auto age = [&](const Seen& frame) {
    const auto made = sender.madeAt(frame.number);
    return made ? secondsOf(frame.at - *made) : 1e9;
  };
  EXPECT_GT(age(seen.front()), 3) << "the first picture was not the burst's keyframe\n"
                                  << server.process().err();
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ASSERT_LT(age(seen[i]), 1.5) << "picture " << i << " (" << seen[i].number
                                 << ") came late: the burst was played\n"
                                 << server.process().err();
  }
  const std::string err = server.process().err();
  EXPECT_NE(err.find("source caught up with the live picture: skipped "), std::string::npos) << err;
  EXPECT_NE(err.find("source live: h264 960x540, 30 frames/s, decoded on 1 thread"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("frame threads"), std::string::npos) << err;
}

// Bytes that are no stream come to a UDP source, as many a second as a
// camera's: the server says that packets came and none could be read, not
// that nothing came; from the start, or once a stream turns into them.
class Noise {
 public:
  // mpegTs: each datagram seven packets of MPEG-TS's size, sync byte and
  // all, with random contents.
  Noise(int port, bool mpegTs) : thread_([this, port, mpegTs] { run(port, mpegTs); }) {}
  ~Noise() {
    stopping_ = true;
    thread_.join();
  }
  Noise(const Noise&) = delete;
  Noise& operator=(const Noise&) = delete;

 private:
  void run(int port, bool mpegTs) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::mt19937 random(randomSeed());
    constexpr std::size_t kTsPacket = 188;
    std::vector<unsigned char> datagram(7 * kTsPacket);
    while (!stopping_) {
      for (int i = 0; i < 40; ++i) {  // about 5 MB/s
        for (std::size_t at = 0; at < datagram.size(); ++at) {
          datagram[at] =
              mpegTs && at % kTsPacket == 0 ? 0x47 : static_cast<unsigned char>(random());
        }
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
      }
      std::this_thread::sleep_for(
          milliseconds(10));  // the sender's pace, not a wait for the server
    }
    close(fd);
  }

  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct NoiseCase {
  const char* name;
  bool mpegTs;
  bool streamFirst;  // a stream that turns into the noise
};

void PrintTo(const NoiseCase& test, std::ostream* out) {
  *out << test.name;
}

class NoiseOnUdp : public testing::TestWithParam<NoiseCase> {};

TEST_P(NoiseOnUdp, IsSaidToBePacketsThatNoneCouldBeRead) {
  const NoiseCase& test = GetParam();
  std::unique_ptr<LiveSender> sender;
  int port = freePort(false);
  if (test.streamFirst) {
    sender = std::make_unique<LiveSender>(Transport::kUdp);
    port = sender->port();
  }
  std::unique_ptr<Noise> noise;
  if (!test.streamFirst) {
    noise = std::make_unique<Noise>(port, test.mpegTs);
  }
  ServerProcess server(
      {"--source", "udp://127.0.0.1:" + std::to_string(port), "--source-timeout", "2"},
      ServerProcess::Status::kShown);
  ASSERT_NE(server.port(), 0) << server.process().err();
  if (test.streamFirst) {
    ASSERT_TRUE(server.process().waitForErr("source live", seconds(30))) << server.process().err();
    sender->end();
    noise = std::make_unique<Noise>(port, test.mpegTs);
  }
  ASSERT_TRUE(server.process().waitForErr(", and none could be read", seconds(60)))
      << server.process().err();
  const std::string err = server.process().err();
  // Random bytes may pass for another kind of stream at first, and fail as
  // one: the line that names them is then "still not available".
  EXPECT_NE(
      err.find(test.streamFirst ? "source gives no pictures: packets came for 2 s"
                                : "not available: udp://127.0.0.1:" + std::to_string(port) + ": "),
      std::string::npos)
      << err;
  EXPECT_EQ(err.find("nothing came"), std::string::npos) << err;
  EXPECT_TRUE(server.process().running());
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, NoiseOnUdp,
    testing::Values(NoiseCase{"RandomBytes", false, false},
                    NoiseCase{"RandomMpegTsPackets", true, false},
                    NoiseCase{"AStreamThatTurnsIntoRandomBytes", false, true},
                    NoiseCase{"AStreamThatTurnsIntoRandomMpegTsPackets", true, true}),
    [](const testing::TestParamInfo<NoiseCase>& info) { return info.param.name; });

// For each frame that every one of the desktops had, how far apart in
// seconds they had it, smallest first.
std::vector<double> spreadsOfEachFrame(const std::vector<std::vector<Seen>>& seen) {
  std::map<unsigned, std::vector<Clock::time_point>> when;
  for (const auto& frames : seen) {
    for (const Seen& frame : frames) {
      when[frame.number].push_back(frame.at);
    }
  }
  std::vector<double> spreads;
  for (const auto& [number, times] : when) {
    if (times.size() == seen.size()) {
      const auto [first, last] = std::minmax_element(times.begin(), times.end());
      spreads.push_back(secondsOf(*last - *first));
    }
  }
  std::sort(spreads.begin(), spreads.end());
  return spreads;
}

// Every desktop its own frame server, fed by one multicast stream over a
// site's switch: three servers, each in a network namespace of its own on a
// bridge, each with a viewer on its own loopback. Each gets the stream at the
// sender's rate, and they have the same frame at about the same moment.
TEST(DesktopServers, FedByOneMulticastStreamKeepInStep) {
  const std::string why = OtherHost::unavailable();
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  Bridge bridge(61);
  bridge.route("239.255.77.1");
  LiveSender sender(Transport::kMulticast, 30, bridge.address());
  constexpr int kDesktops = 3;
  std::vector<std::unique_ptr<OtherHost>> desktops;
  std::vector<std::unique_ptr<Process>> servers;
  std::vector<std::unique_ptr<Reader>> viewers;
  for (int i = 0; i < kDesktops; ++i) {
    desktops.push_back(std::make_unique<OtherHost>(62 + i, bridge, i));
    servers.push_back(desktops.back()->start(binaryPath("tools/frame-server/frame-server"),
                                             {"--source", sender.url(), "--quiet"}));
  }
  std::string logs;
  for (int i = 0; i < kDesktops; ++i) {
    ASSERT_TRUE(servers[i]->waitForErr("listening on", seconds(30))) << servers[i]->err();
    viewers.push_back(
        std::make_unique<Reader>(Connected{desktops[i]->connect("127.0.0.1", 2769)}, quickPace()));
  }
  for (int i = 0; i < kDesktops; ++i) {
    ASSERT_TRUE(waitForFrames(*viewers[i], 300)) << "desktop " << i << ":\n"
                                                 << servers[i]->err() << "sender:\n"
                                                 << sender.log();
  }
  std::vector<std::vector<Seen>> seen;
  for (auto& viewer : viewers) {
    viewer->stop();
    seen.push_back(viewer->seen());
    expectInOrder(seen.back());
  }
#ifndef VC_SANITIZED  // there the encoder and the servers catch up in bursts
  for (int i = 0; i < kDesktops; ++i) {
    const std::vector<Seen>& frames = seen[i];
    const long long made = frames.back().number - frames[30].number;
    const long long taken = static_cast<long long>(frames.size()) - 1 - 30;
    EXPECT_LE(made - taken, std::max(3LL, made / 10))
        << "desktop " << i << " was left out of frames of the sender's";
  }
#endif
  // In step: for each frame that every viewer had, how far apart they had it.
  const std::vector<double> spreads = spreadsOfEachFrame(seen);
  ASSERT_GT(spreads.size(), 100U) << "few frames came to every desktop";
  const double median = spreads[spreads.size() / 2];
  RecordProperty("median_spread_ms", static_cast<int>(median * 1000));
  // Three frame periods: the desktops are a few frames apart at most.
  EXPECT_LT(median, 0.1) << "the same frame came " << median * 1000 << " ms apart at the median";
}

}  // namespace
