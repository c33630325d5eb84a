// The metrics of a live source follow what happens to it, as a table of
// cases: a multicast stream in a network of its own that goes live, is
// watched, stops and comes back; a camera whose keyframes are far apart; one
// that refuses the login; a picture that freezes and moves again. After each
// step, once the server's line has said it, the file is read after two more
// of its writes (two status ticks at most) and the endpoint is scraped: both
// must say it, and pass promtool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/live_sender.h"
#include "support/metrics_client.h"
#include "support/process.h"
#include "support/reader.h"
#include "support/server_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::size_t kFrameBytes = std::size_t{960} * 540 * 3;

// A series and what it must be: exactly value ('='), or more than it ('>').
struct Expect {
  const char* series;
  char is;
  double value;
};

enum class Action {
  kStart,
  kViewerComes,
  kViewerLeaves,
  kSenderStops,
  kSenderReturns,
  kPictureMoves
};

struct Step {
  Action action;
  const char* line;  // the server's line that says it has happened
  std::vector<Expect> then;
};

enum class Source { kMulticast, kKeyframesFarApart, kWrongLogin, kSamePicture };

struct Case {
  const char* name;
  Source source;
  std::vector<Step> steps;
};

const Expect kUp{"frame_server_source_up", '=', 1};
const Expect kDown{"frame_server_source_up", '=', 0};
Expect state(const char* name) {
  static std::vector<std::string> names;
  names.push_back(std::string("frame_server_source_state{state=\"") + name + "\"}");
  return {names.back().c_str(), '=', 1};
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table{
      {"LiveWatchedLostAndBack",
       Source::kMulticast,
       {{Action::kStart,
         "source live",
         {kUp,
          state("live"),
          {"frame_server_source_state{state=\"lost\"}", '=', 0},
          {"frame_server_source_opens_total", '=', 1},
          {"frame_server_source_frames_total", '>', 0},
          {"frame_server_source_received_bytes_total", '>', 0},
          {"frame_server_source_last_frame_timestamp_seconds", '>', 1.7e9},
          {"frame_server_viewers", '=', 0}}},
        {Action::kViewerComes,
         nullptr,
         {{"frame_server_viewers", '=', 1},
          {"frame_server_source_keyframe_interval_seconds", '>', 0.5},
          {"frame_server_viewer_connections_total", '=', 1},
          {"frame_server_viewer_frames_sent_total", '>', 4},
          {"frame_server_viewer_first_frame_seconds_count", '=', 1}}},
        {Action::kSenderStops,
         "source lost",
         {kDown,
          state("lost"),
          {"frame_server_source_losses_total", '=', 1},
          {"frame_server_viewers", '=', 1}}},
        {Action::kSenderReturns,
         "source back",
         {kUp,
          state("live"),
          {"frame_server_source_opens_total", '>', 1},
          {"frame_server_source_losses_total", '=', 1}}},
        {Action::kViewerLeaves,
         " skipped, ",
         {{"frame_server_viewers", '=', 0},
          {"frame_server_viewer_disconnects_total{reason=\"client_left\"}", '=', 1}}}}},
      {"WaitingForAKeyframe",
       Source::kKeyframesFarApart,
       {{Action::kStart,
         "source waiting for the stream's first keyframe",
         {kDown,
          state("waiting_for_keyframe"),
          {"frame_server_source_state{state=\"live\"}", '=', 0},
          {"frame_server_source_received_bytes_total", '>', 0}}},
        {Action::kStart, "source live", {kUp, state("live")}}}},
      {"ALoginRefused",
       Source::kWrongLogin,
       {{Action::kStart,
         "source refused the login",
         {kDown,
          state("login_refused"),
          {"frame_server_source_state{state=\"lost\"}", '=', 0},
          {"frame_server_source_opens_total", '=', 1}}}}},
      {"FrozenAndMovingAgain",
       Source::kSamePicture,
       {{Action::kStart,
         "source frozen: ",
         {kUp,
          state("frozen"),
          {"frame_server_source_state{state=\"live\"}", '=', 0},
          {"frame_server_source_losses_total", '=', 0}}},
        {Action::kPictureMoves,
         "source moving again",
         {kUp, state("live"), {"frame_server_source_state{state=\"frozen\"}", '=', 0}}}}},
  };
  return table;
}

// Raw frames into a pipe, 30 a second: the same picture, until told to move.
class RawWriter {
 public:
  explicit RawWriter(const std::string& fifo) : thread_([this, fifo] { run(fifo); }) {}
  ~RawWriter() {
    stopping_ = true;
    thread_.join();
  }
  RawWriter(const RawWriter&) = delete;
  RawWriter& operator=(const RawWriter&) = delete;
  void move() { moving_ = true; }

 private:
  void run(const std::string& fifo) {
    std::signal(SIGPIPE, SIG_IGN);  // the server goes first
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    std::vector<unsigned char> frame(kFrameBytes, 0x40);
    for (unsigned k = 0; fd >= 0 && !stopping_; ++k) {
      if (moving_) {
        frame[k % frame.size()] = static_cast<unsigned char>(k);
      }
      if (!writeWhole(fd, frame.data(), frame.size())) {
        break;
      }
      std::this_thread::sleep_for(milliseconds(33));  // a camera's rate
    }
    if (fd >= 0) {
      close(fd);
    }
  }
  std::atomic<bool> stopping_{false};
  std::atomic<bool> moving_{false};
  std::thread thread_;
};

// Returns once the file has been written anew twice after now.
bool writtenTwice(const std::string& file) {
  struct stat info {};
  stat(file.c_str(), &info);
  ino_t last = info.st_ino;
  int writes = 0;
  return pollUntil(
      [&] {
        struct stat now {};
        if (stat(file.c_str(), &now) == 0 && now.st_ino != last) {
          last = now.st_ino;
          ++writes;
        }
        return writes >= 2;
      },
      seconds(60));
}

std::string unmet(const Samples& samples, const std::vector<Expect>& expects) {
  std::string wrong;
  for (const Expect& expect : expects) {
    const double value = valueOf(samples, expect.series);
    const bool holds = expect.is == '=' ? value == expect.value : value > expect.value;
    if (!holds) {
      wrong += std::string(expect.series) + " is " + std::to_string(value) + ", not " + expect.is +
               " " + std::to_string(expect.value) + "\n";
    }
  }
  return wrong;
}

// Found by GoogleTest next to Case, for the names in its output.
void PrintTo(const Case& test, std::ostream* out) {
  *out << test.name;
}

// What a case's source is: the sender or writer started, and the options
// that name it.
struct Started {
  std::unique_ptr<LiveSender> sender;
  std::unique_ptr<RawWriter> writer;
  std::vector<std::string> args;
  std::string problem;  // why it could not be started
};

Started startSource(Source source, const std::string& fifo) {
  Started started;
  switch (source) {
    case Source::kMulticast:
    case Source::kKeyframesFarApart: {
      started.problem = isolateNetworkForMulticast();
      SenderPictures pictures;
      pictures.keyframeEvery = source == Source::kMulticast ? 1 : 10;
      started.sender =
          std::make_unique<LiveSender>(Transport::kMulticast, 30, "127.0.0.1", pictures);
      started.args = {"--source", started.sender->url()};
      // Far apart: the server comes after the first keyframe, as it does to
      // a camera that was on before it.
      if (source == Source::kKeyframesFarApart &&
          !pollUntil([&] { return started.sender->newest() >= 30; }, seconds(60))) {
        started.problem = "the sender sent nothing: " + started.sender->log();
      }
      break;
    }
    case Source::kWrongLogin: {
      started.sender = std::make_unique<LiveSender>(
          Transport::kRtsp, 30, "127.0.0.1", SenderPictures{}, SenderLogin{"admin", "S3cretPw"});
      const std::string url = started.sender->url();
      started.args = {"--source", "rtsp://admin:Wr0ngPw@" + url.substr(url.find('@') + 1)};
      break;
    }
    case Source::kSamePicture:
      if (mkfifo(fifo.c_str(), 0600) != 0) {
        started.problem = "cannot make the pipe " + fifo;
      }
      started.writer = std::make_unique<RawWriter>(fifo);
      started.args = {"--source", "raw:" + fifo, "--live", "--frozen-after", "2"};
      break;
  }
  return started;
}

// Does what a step says to the viewer, the sender or the picture.
void act(Action action, Started& started, ServerProcess& server, std::unique_ptr<Reader>& viewer,
         const std::function<std::string()>& explain) {
  switch (action) {
    case Action::kStart:
      break;
    case Action::kViewerComes:
      viewer = std::make_unique<Reader>(server.port());
      ASSERT_TRUE(waitForFrames(*viewer, 5)) << explain();
      break;
    case Action::kViewerLeaves:
      viewer.reset();
      break;
    case Action::kSenderStops:
      started.sender->end();
      break;
    case Action::kSenderReturns:
      started.sender->offer();
      break;
    case Action::kPictureMoves:
      started.writer->move();
      break;
  }
}

class LiveMetrics : public testing::TestWithParam<Case> {};

TEST_P(LiveMetrics, FollowWhatHappensToTheSourceAndItsViewers) {
  const Case& test = GetParam();
  const std::string folder = temporaryFolder("live-metrics");
  const std::string file = folder + "/frame-server.prom";
  const std::string fifo = folder + "/frames";
  Started started = startSource(test.source, fifo);
  ASSERT_EQ(started.problem, "");
  std::vector<std::string> args = started.args;
  args.insert(args.end(), {"--status-every", "1"});
  args.insert(args.end(), {"--metrics", "127.0.0.1:0", "--metrics-file", file});
  ServerProcess server(args, ServerProcess::Status::kShown);
  ASSERT_NE(server.port(), 0) << server.process().err();
  ASSERT_TRUE(server.process().waitForErr("/metrics\n", seconds(30)));
  const int port = metricsPort(server.process());
  std::unique_ptr<Reader> viewer;
  const std::function<std::string()> explain = [&] {
    return "server:\n" + server.process().err() +
           (started.sender ? "sender:\n" + started.sender->log() : "");
  };
  for (const Step& step : test.steps) {
    act(step.action, started, server, viewer, explain);
    if (HasFatalFailure()) {
      return;
    }
    if (step.line != nullptr) {
      ASSERT_TRUE(server.process().waitForErr(step.line, seconds(90))) << explain();
    }
    ASSERT_TRUE(writtenTwice(file)) << "the metrics file was not written\n" << explain();
    const std::string after = step.line != nullptr ? step.line : "a viewer came";
    for (const bool inFile : {true, false}) {
      const std::string text = inFile ? readFile(file) : scrape(port);
      EXPECT_EQ(unmet(samplesOf(text), step.then), "")
          << (inFile ? "in the file" : "at the endpoint") << ", after '" << after << "':\n"
          << text << explain();
      EXPECT_EQ(promtoolProblems(text), "") << (inFile ? "the file" : "the endpoint");
    }
  }
  viewer.reset();
  server.process().signal(SIGTERM);
  server.process().waitForExit(seconds(30));
  started.writer.reset();
  std::remove(file.c_str());
  std::remove(fifo.c_str());
  rmdir(folder.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveMetrics, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
