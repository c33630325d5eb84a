// frame-relay from the outside: its command line; a client that joins in the
// middle of a group of pictures, which is sent the stream's header, then the
// parameter sets and the latest keyframe, a picture that decodes on its own;
// clients that keep their connections, and one stream, across a source's loss
// and return; a client that takes nothing, which is moved on, then dropped,
// and holds back no other; its metrics, on the endpoint and in the file, as
// promtool and the relay's own doings have them, and its lines' priorities. The streams are the
// live tests' numbered pictures.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "marker.h"
#include "support/live_sender.h"
#include "support/metrics_client.h"
#include "support/process.h"
#include "support/reader.h"
#include "support/relay_process.h"
#include "support/server_process.h"
#include "support/transport_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kFps = 30;

std::string explain(RelayProcess& relay, const LiveSender& sender) {
  return "relay:\n" + relay.process().err() + "sender:\n" + sender.log();
}

// --- The command line.

struct BadCommandLine {
  const char* name;
  std::vector<std::string> args;
  const char* says;
};

void PrintTo(const BadCommandLine& test, std::ostream* out) {
  *out << test.name;
}

class RelayCommandLine : public testing::TestWithParam<BadCommandLine> {};

TEST_P(RelayCommandLine, IsRefusedWithOneLineAndStatusTwo) {
  const BadCommandLine& test = GetParam();
  Process relay(binaryPath("tools/frame-relay/frame-relay"), test.args);
  const auto status = relay.waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value()) << "still running: " << relay.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << relay.err();
  const std::string err = relay.err();
  EXPECT_EQ(err.rfind("frame-relay: ", 0), 0U) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "more than one line:\n" << err;
  EXPECT_NE(err.find(test.says), std::string::npos) << err;
  EXPECT_EQ(relay.out(), "");
}

const char* const kCamera = "udp://239.0.0.1:5000";

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayCommandLine,
    testing::Values(BadCommandLine{"NoSource", {"--port", "7000"}, "no source"},
                    BadCommandLine{"NoPort", {"--source", kCamera}, "no port"},
                    BadCommandLine{"UnknownScheme",
                                   {"--source", "ftp://camera/stream", "--port", "7000"},
                                   "not a stream that the relay reads"},
                    BadCommandLine{"AFileIsNoStream",
                                   {"--source", "clip.mp4", "--port", "7000"},
                                   "not a stream that the relay reads"},
                    BadCommandLine{"UdpWithoutPort",
                                   {"--source", "udp://239.0.0.1", "--port", "7000"},
                                   "needs a host and a port"},
                    BadCommandLine{"PortTooHigh",
                                   {"--source", kCamera, "--port", "70000"},
                                   "bad value '70000' for --port"},
                    BadCommandLine{"BadBind",
                                   {"--source", kCamera, "--port", "7000", "--bind", "anywhere"},
                                   "bad value 'anywhere' for --bind"},
                    BadCommandLine{"BadAllow",
                                   {"--source", kCamera, "--port", "7000", "--allow", "10.0.0.300"},
                                   "bad value '10.0.0.300' in --allow"},
                    BadCommandLine{"LagTooShort",
                                   {"--source", kCamera, "--port", "7000", "--max-lag", "0"},
                                   "bad value '0' for --max-lag"},
                    BadCommandLine{"BadMetricsAddress",
                                   {"--source", kCamera, "--port", "7000", "--metrics", "9465"},
                                   "bad value '9465' for --metrics"},
                    BadCommandLine{"UnknownOption",
                                   {"--source", kCamera, "--port", "7000", "--fast"},
                                   "unknown option '--fast'"},
                    BadCommandLine{"StrayArgument",
                                   {"--source", kCamera, "--port", "7000", "now"},
                                   "unexpected argument 'now'"}),
    [](const testing::TestParamInfo<BadCommandLine>& info) { return info.param.name; });

TEST(RelayCommandLine, HelpNamesEveryOptionAndExitsZero) {
  Process relay(binaryPath("tools/frame-relay/frame-relay"), {"--help"});
  const auto status = relay.waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const std::string out = relay.out();
  EXPECT_EQ(out.rfind("Usage: frame-relay --source URL --port N", 0), 0U) << out;
  for (const char* option :
       {"--source", "--source-file", "--port", "--bind", "--allow", "--max-clients", "--max-lag",
        "--send-timeout", "--rtsp-transport", "--source-timeout", "--keyframe-wait",
        "--login-retry", "--metrics", "--metrics-file"}) {
    EXPECT_NE(out.find(std::string("  ") + option + " "), std::string::npos) << option;
  }
}

// The man page has an entry for each option that --help names, and no other.
TEST(RelayCommandLine, TheManPageHasEveryOptionOfHelp) {
  Process relay(binaryPath("tools/frame-relay/frame-relay"), {"--help"});
  ASSERT_TRUE(relay.waitForExit(seconds(30)).has_value());
  std::set<std::string> inHelp;
  std::istringstream help(relay.out());
  for (std::string line; std::getline(help, line);) {
    if (line.rfind("  --", 0) == 0) {
      inHelp.insert(line.substr(4, line.find(' ', 4) - 4));
    }
  }
  std::set<std::string> inPage;
  std::ifstream page(VC_SOURCE_DIR "/man/frame-relay.1.in");
  ASSERT_TRUE(page.good());
  std::string previous;
  for (std::string line; std::getline(page, line); previous = line) {
    // An entry: .TP, then .B or .BI with the option's name.
    if (previous == ".TP" &&
        (line.rfind(".B \\-\\-", 0) == 0 || line.rfind(".BI \\-\\-", 0) == 0)) {
      std::string name = line.substr(line.find("\\-\\-") + 4);
      name.resize(std::min(name.size(), name.find(' ')));
      std::string plain;
      for (const char c : name) {
        if (c != '\\') {  // \- is a hyphen
          plain += c;
        }
      }
      inPage.insert(plain);
    }
  }
  EXPECT_FALSE(inHelp.empty());
  EXPECT_EQ(inPage, inHelp);
}

TEST(RelayCommandLine, ASourceFileThatCannotBeReadIsOneLineAndStatusOne) {
  Process relay(binaryPath("tools/frame-relay/frame-relay"),
                {"--source-file", "/nonexistent/camera.url", "--port", "7000"});
  const auto status = relay.waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << relay.err();
  EXPECT_NE(relay.err().find("frame-relay: cannot read the source from /nonexistent/camera.url"),
            std::string::npos)
      << relay.err();
}

// --- A client that joins in the middle of a group.

// The first picture that ffmpeg decodes of capture, at 960x540 BGR; empty if none.
std::vector<unsigned char> firstPicture(const std::vector<std::uint8_t>& capture) {
  const std::string ts = temporaryFile("relay-capture", ".ts");
  const std::string raw = temporaryFile("relay-picture", ".bgr");
  std::ofstream(ts, std::ios::binary)
      .write(reinterpret_cast<const char*>(capture.data()),
             static_cast<std::streamsize>(capture.size()));
  Process ffmpeg("/usr/bin/ffmpeg",
                 {"-hide_banner", "-loglevel", "error", "-y", "-i", ts, "-frames:v", "1", "-f",
                  "rawvideo", "-pix_fmt", "bgr24", "-s", "960x540", raw});
  ffmpeg.waitForExit(seconds(60));
  const std::string bytes = readFile(raw);
  std::remove(ts.c_str());
  std::remove(raw.c_str());
  return {bytes.begin(), bytes.end()};
}

struct JoinCase {
  const char* name;
  bool hevc;
};

void PrintTo(const JoinCase& test, std::ostream* out) {
  *out << test.name;
}

class RelayJoin : public testing::TestWithParam<JoinCase> {};

TEST_P(RelayJoin, MidGroupGetsTheHeaderThenTheLatestKeyframeWhichDecodesOnItsOwn) {
  constexpr int kInterval = 4;  // seconds between keyframes
  constexpr long long kGroup = static_cast<long long>(kInterval) * kFps;
  SenderPictures pictures;
  pictures.keyframeEvery = kInterval;
  pictures.hevc = GetParam().hevc;
  LiveSender sender(Transport::kUdp, kFps, "127.0.0.1", pictures);
  RelayProcess relay(sender.url());
  ASSERT_NE(relay.port(), 0) << explain(relay, sender);
  // Two keyframes have passed through; then the middle of a group.
  ASSERT_TRUE(relay.process().waitForErr("source has a keyframe every", seconds(60)))
      << explain(relay, sender);
  ASSERT_TRUE(pollUntil(
      [&] {
        const long long into = sender.newest() % kGroup;
        return into >= kGroup / 3 && into <= 2 * kGroup / 3;
      },
      seconds(60)));
  const long long joinedAt = sender.newest();
  StreamClient client(relay.port());
  // Enough for the group so far and a few pictures after it.
  ASSERT_TRUE(
      pollUntil([&] { return readTransportStream(client.bytes()).video.size() >= kGroup / 2 + 10; },
                seconds(60)))
      << explain(relay, sender);
  const std::vector<std::uint8_t> bytes = client.bytes();
  const TsCapture capture = readTransportStream(bytes);
  ASSERT_TRUE(capture.aligned);
  ASSERT_GE(capture.packets.size(), 3U);
  // The header: the program association table, then the program's map, before any picture.
  EXPECT_EQ(capture.packets[0].pid, 0) << "the first packet is not the PAT";
  ASSERT_NE(capture.pmtPid, -1);
  EXPECT_EQ(capture.packets[1].pid, capture.pmtPid) << "the second packet is not the PMT";
  ASSERT_FALSE(capture.video.empty());
  EXPECT_EQ(capture.streamType, GetParam().hevc ? 0x24 : 0x1b);
  EXPECT_TRUE(startsWithParameterSetsAndKeyframe(capture.video.front(), capture.streamType))
      << "the first picture does not start with the parameter sets and a keyframe: its NAL units "
      << testing::PrintToString(capture.video.front().nalTypes);
  // The first picture stands on its own, and it is the group's keyframe:
  // the one before the join, not the next.
  const std::vector<unsigned char> picture = firstPicture(bytes);
  ASSERT_EQ(picture.size(), 960U * 540 * 3) << "ffmpeg decoded no picture";
  const std::optional<unsigned> number = readMarker(picture.data(), std::size_t{960} * 3);
  ASSERT_TRUE(number.has_value()) << "the first picture is not whole";
  EXPECT_LE(*number + kGroup / 4, joinedAt) << "picture " << *number << " came after the join";
  EXPECT_GT(*number + kGroup, static_cast<unsigned>(joinedAt)) << "an older group than the latest";
}

INSTANTIATE_TEST_SUITE_P(Codecs, RelayJoin,
                         testing::Values(JoinCase{"H264", false}, JoinCase{"H265", true}),
                         [](const testing::TestParamInfo<JoinCase>& info) {
                           return info.param.name;
                         });

// --- Each kind of source, read by the relay and shown by a desktop's server
// through it; a camera's password is in none of the relay's lines.

struct SourceCase {
  const char* name;
  Transport transport;
  SenderLogin login;
};

void PrintTo(const SourceCase& test, std::ostream* out) {
  *out << test.name;
}

class RelaySources : public testing::TestWithParam<SourceCase> {};

TEST_P(RelaySources, ReachADesktopThroughTheRelay) {
  const SourceCase& test = GetParam();
  if (test.transport == Transport::kMulticast) {
    const std::string why = isolateNetworkForMulticast();
    ASSERT_TRUE(why.empty()) << why;
  }
  LiveSender sender(test.transport, kFps, "127.0.0.1", {}, test.login);
  RelayProcess relay(sender.url());
  ASSERT_NE(relay.port(), 0) << explain(relay, sender);
  ASSERT_TRUE(relay.process().waitForErr("source live", seconds(60))) << explain(relay, sender);
  ServerProcess desktop({"--source", relay.url()});
  ASSERT_NE(desktop.port(), 0) << desktop.process().err();
  ReaderPace strict;
  strict.wholePictures = true;
  Reader viewer(desktop.port(), strict);
  ASSERT_TRUE(waitForFrames(viewer, 30)) << desktop.process().err() << explain(relay, sender);
  viewer.stop();
  EXPECT_EQ(viewer.torn(), 0U);
  // The sender's own pictures, in order.
  const std::vector<Seen> seen = viewer.seen();
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ASSERT_GT(seen[i].number, seen[i - 1].number);
  }
  if (!test.login.password.empty()) {
    EXPECT_EQ(relay.process().err().find(test.login.password), std::string::npos)
        << "a line holds the password:\n"
        << relay.process().err();
    EXPECT_NE(relay.process().err().find(":***@"), std::string::npos) << relay.process().err();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RelaySources,
    testing::Values(SourceCase{"Multicast", Transport::kMulticast, {}},
                    SourceCase{"Http", Transport::kHttp, {}},
                    SourceCase{"Srt", Transport::kSrt, {}},
                    SourceCase{"RtspWithALogin", Transport::kRtsp, {"admin", "Se3cretRelay"}}),
    [](const testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

// --- A source's loss and return.

TEST(RelayTrust, ClientsKeepTheirConnectionsAndOneStreamAcrossASourcesLossAndReturn) {
  SenderPictures pictures;
  pictures.keyframeEvery = 1;
  LiveSender sender(Transport::kUdp, kFps, "127.0.0.1", pictures);
  RelayProcess relay(sender.url(), {"--source-timeout", "2"});
  ASSERT_NE(relay.port(), 0) << explain(relay, sender);
  ASSERT_TRUE(relay.process().waitForErr("source live", seconds(60))) << explain(relay, sender);
  StreamClient client(relay.port());
  ServerProcess desktop({"--source", relay.url()});
  ASSERT_NE(desktop.port(), 0) << desktop.process().err();
  Reader viewer(desktop.port());
  ASSERT_TRUE(waitForFrames(viewer, 30)) << desktop.process().err() << explain(relay, sender);

  sender.end();
  ASSERT_TRUE(relay.process().waitForErr("source lost", seconds(60))) << explain(relay, sender);
  const std::size_t before = client.size();
  const auto back = sender.offer();
  ASSERT_TRUE(relay.process().waitForErr("source back", seconds(60))) << explain(relay, sender);
  // The relay's client has the stream again on the connection it had, and so
  // has the desktop's viewer.
  ASSERT_TRUE(pollUntil([&] { return client.size() > before + 100000; }, seconds(60)))
      << explain(relay, sender);
  EXPECT_FALSE(client.ended());
  ASSERT_TRUE(waitForFrameAfter(viewer, back)) << desktop.process().err();
  EXPECT_FALSE(viewer.ended());
  EXPECT_EQ(relay.process().err().find("left after"), std::string::npos) << explain(relay, sender);

  // One stream to the client: its pictures' timestamps go on rising across
  // the gap, and its packets count on without a break, though the sender's
  // new encoder began its own clock and counters again.
  const TsCapture capture = readTransportStream(client.bytes());
  ASSERT_TRUE(capture.aligned);
  ASSERT_GE(capture.video.size(), 60U);
  for (std::size_t i = 1; i < capture.video.size(); ++i) {
    ASSERT_GT(capture.video[i].pts, capture.video[i - 1].pts) << "picture " << i;
  }
  std::optional<int> last;
  for (const TsPacket& packet : capture.packets) {
    if (packet.pid != capture.videoPid || !packet.hasPayload) {
      continue;
    }
    if (last) {
      ASSERT_EQ(packet.continuity, (*last + 1) % 16) << "a break in the video's counter";
    }
    last = packet.continuity;
  }
}

// --- A client that takes nothing.

TEST(RelayTrust, AStalledClientIsMovedOnThenDroppedAndHoldsBackNoOne) {
  SenderPictures pictures;
  pictures.keyframeEvery = 1;
  pictures.busy = true;  // a camera's detail: a stream of some size
  LiveSender sender(Transport::kUdp, kFps, "127.0.0.1", pictures);
  RelayProcess relay(sender.url(), {"--max-lag", "1", "--send-timeout", "12"});
  ASSERT_NE(relay.port(), 0) << explain(relay, sender);
  ASSERT_TRUE(relay.process().waitForErr("source has a keyframe every", seconds(60)))
      << explain(relay, sender);
  ServerProcess desktop({"--source", relay.url()});
  ASSERT_NE(desktop.port(), 0) << desktop.process().err();
  ReaderPace quick;
  quick.hashes = false;
  Reader viewer(desktop.port(), quick);
  ASSERT_TRUE(waitForFrames(viewer, 30)) << desktop.process().err();
  [[maybe_unused]] const double memoryBefore = residentMegabytes(relay.process().pid());

  StreamClient stalled(relay.port(), true);
  ASSERT_TRUE(relay.process().waitForErr("moved on to a newer keyframe", seconds(60)))
      << explain(relay, sender);
  ASSERT_TRUE(relay.process().waitForErr("dropped: took nothing for 12.0 s", seconds(60)))
      << explain(relay, sender);
  // Meanwhile the desktop's pictures came as the sender made them: its
  // newest is the sender's newest, give or take a second.
  ASSERT_TRUE(pollUntil(
      [&] {
        const long long newest = viewer.newest();
        return newest >= 0 && sender.newest() - newest <= kFps;
      },
      seconds(30)))
      << "the desktop's viewer is at " << viewer.newest() << ", the sender at " << sender.newest()
      << "\n"
      << desktop.process().err() << explain(relay, sender);
  EXPECT_EQ(desktop.process().err().find("source lost"), std::string::npos)
      << desktop.process().err();
#ifndef VC_SANITIZED  // the sanitizers' own bookkeeping grows as it goes
  // The stalled client's queue was bounded: the relay holds about what it held.
  EXPECT_LT(residentMegabytes(relay.process().pid()), memoryBefore + 40) << explain(relay, sender);
#endif
}

// --- Its metrics.

// A source that never comes: a free UDP port of the loopback, that nothing sends to.
std::string silentSource() {
  return "udp://127.0.0.1:" + std::to_string(freePort(false));
}

// The port of the relay's metrics, once its line says it (after the one
// that says where the relay listens); 0 if it does not come.
int scrapePort(RelayProcess& relay) {
  return relay.process().waitForErr("/metrics\n", seconds(30)) ? metricsPort(relay.process()) : 0;
}

// The series of one relay, by name and its labels past the port's.
std::string series(const RelayProcess& relay, const std::string& name,
                   const std::string& labels = "") {
  return name + "{port=\"" + std::to_string(relay.port()) + "\"" +
         (labels.empty() ? "" : "," + labels) + "}";
}

TEST(RelayMetrics, TheEndpointAndTheFilePassPromtoolWithEverySeriesFromTheStart) {
  const std::string folder = temporaryFolder("relay-metrics");
  const std::string file = folder + "/frame-relay.prom";
  RelayProcess relay(silentSource(), {"--metrics", "127.0.0.1:0", "--metrics-file", file});
  ASSERT_NE(relay.port(), 0) << relay.process().err();
  const int port = scrapePort(relay);
  ASSERT_NE(port, 0) << relay.process().err();
  const std::string scraped = scrape(port);
  ASSERT_FALSE(scraped.empty());
  EXPECT_EQ(promtoolProblems(scraped), "") << scraped;
  const std::string written = readFile(file);
  EXPECT_EQ(promtoolProblems(written), "") << written;
  // The process's standard metrics on the endpoint; not in the file, since
  // node exporter has its own by those names.
  EXPECT_NE(scraped.find("\nprocess_resident_memory_bytes "), std::string::npos) << scraped;
  EXPECT_EQ(written.find("process_"), std::string::npos) << written;
  const Samples samples = samplesOf(scraped);
  const Samples inFile = samplesOf(written);
  for (const std::string& name :
       {series(relay, "frame_relay_build_info", "version=\"1.0.0\""),
        series(relay, "frame_relay_running"), series(relay, "frame_relay_source_up"),
        series(relay, "frame_relay_source_state", "state=\"opening\""),
        series(relay, "frame_relay_source_state", "state=\"waiting_for_keyframe\""),
        series(relay, "frame_relay_source_state", "state=\"live\""),
        series(relay, "frame_relay_source_state", "state=\"lost\""),
        series(relay, "frame_relay_source_state", "state=\"login_refused\""),
        series(relay, "frame_relay_source_opens_total"),
        series(relay, "frame_relay_source_losses_total"),
        series(relay, "frame_relay_source_received_bytes_total"),
        series(relay, "frame_relay_clients"), series(relay, "frame_relay_client_connections_total"),
        series(relay, "frame_relay_client_refusals_total", "reason=\"not_allowed\""),
        series(relay, "frame_relay_client_refusals_total", "reason=\"too_many_clients\""),
        series(relay, "frame_relay_client_drops_total", "reason=\"stalled\""),
        series(relay, "frame_relay_client_drops_total", "reason=\"too_slow\""),
        series(relay, "frame_relay_client_sent_bytes_total")}) {
    EXPECT_EQ(samples.count(name), 1U) << name << " is not served from the start:\n" << scraped;
    EXPECT_EQ(inFile.count(name), 1U) << name << " is not in the file from the start:\n" << written;
  }
  EXPECT_EQ(valueOf(samples, series(relay, "frame_relay_running")), 1);
  EXPECT_EQ(valueOf(samples, series(relay, "frame_relay_source_state", "state=\"opening\"")), 1);
  // At a stop the file stays, saying that the relay no longer runs.
  relay.process().signal(SIGTERM);
  ASSERT_TRUE(relay.process().waitForExit(seconds(30)).has_value());
  const Samples last = samplesOf(readFile(file));
  EXPECT_EQ(valueOf(last, series(relay, "frame_relay_running")), 0) << readFile(file);
  EXPECT_EQ(valueOf(last, series(relay, "frame_relay_source_opens_total")), 1) << readFile(file);
  std::remove(file.c_str());
  rmdir(folder.c_str());
}

TEST(RelayMetrics, AllowAppliesToTheEndpointAsToClients) {
  RelayProcess shut(silentSource(), {"--metrics", "127.0.0.1:0", "--allow", "192.0.2.0/24"});
  ASSERT_NE(shut.port(), 0) << shut.process().err();
  const int port = scrapePort(shut);
  ASSERT_NE(port, 0) << shut.process().err();
  EXPECT_EQ(askEndpoint(port, "GET /metrics HTTP/1.1\r\n\r\n"), "")
      << "a host that --allow leaves out was answered";
  // Beyond this machine with no --allow, a warning says who may read them.
  RelayProcess everyone(silentSource(), {"--metrics", "0.0.0.0:0"});
  EXPECT_TRUE(everyone.process().waitForErr(" may read the metrics; to limit who may, give --allow",
                                            seconds(30)))
      << everyone.process().err();
}

TEST(RelayMetrics, AMetricsAddressThatCannotBeHadIsOneLineAndStatusOne) {
  const std::string folder = temporaryFolder("relay-metrics");
  Process relay(binaryPath("tools/frame-relay/frame-relay"),
                {"--source", silentSource(), "--port", "0", "--metrics-file",
                 folder + "/no/such/folder/frame-relay.prom"});
  const auto status = relay.waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value()) << relay.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << relay.err();
  EXPECT_NE(relay.err().find("frame-relay: cannot write the metrics file " + folder),
            std::string::npos)
      << relay.err();
  rmdir(folder.c_str());
}

// What a step of the relay's life leaves in its metrics: a series is, is at
// least, or is within a tenth of a value; or it is a Unix time of the last
// minute.
struct Expected {
  std::string name;
  std::string labels;
  enum { kIs, kAtLeast, kAbout, kRecent } test;
  double value;
};

bool holds(const Expected& expected, double value) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  switch (expected.test) {
    case Expected::kIs:
      return value == expected.value;
    case Expected::kAtLeast:
      return value >= expected.value;
    case Expected::kAbout:
      return std::abs(value - expected.value) <= expected.value / 10;
    case Expected::kRecent:
      break;
  }
  return value <= now + 1 && value > now - 60;
}

struct MetricsStep {
  const char* name;
  std::vector<Expected> expected;
};

// What of expected a text of relay's does not hold, one line each.
std::string unmet(const RelayProcess& relay, const std::string& text,
                  const std::vector<Expected>& expected) {
  const Samples samples = samplesOf(text);
  std::string wrong;
  for (const Expected& one : expected) {
    const std::string name = series(relay, one.name, one.labels);
    const auto found = samples.find(name);
    if (found == samples.end() || !holds(one, found->second)) {
      wrong += name +
               (found == samples.end() ? " is missing" : " is " + std::to_string(found->second)) +
               "\n";
    }
  }
  return wrong;
}

// The steps, in order, on one relay of two clients at most: its source live;
// a client connected; a client that takes nothing, dropped; a second client
// served and a third refused; the source lost, the clients kept.
const std::vector<MetricsStep>& metricsSteps() {
  static const std::vector<MetricsStep> steps{
      {"Live",
       {{"frame_relay_source_up", "", Expected::kIs, 1},
        {"frame_relay_source_state", "state=\"live\"", Expected::kIs, 1},
        {"frame_relay_source_state", "state=\"opening\"", Expected::kIs, 0},
        {"frame_relay_source_opens_total", "", Expected::kIs, 1},
        {"frame_relay_source_losses_total", "", Expected::kIs, 0},
        {"frame_relay_source_received_bytes_total", "", Expected::kAtLeast, 10000},
        {"frame_relay_source_keyframe_interval_seconds", "", Expected::kAbout, 1},
        {"frame_relay_source_last_keyframe_timestamp_seconds", "", Expected::kRecent, 0},
        {"frame_relay_source_last_data_timestamp_seconds", "", Expected::kRecent, 0},
        {"frame_relay_clients", "", Expected::kIs, 0},
        {"frame_relay_client_connections_total", "", Expected::kIs, 0}}},
      {"AClientConnected",
       {{"frame_relay_clients", "", Expected::kIs, 1},
        {"frame_relay_client_connections_total", "", Expected::kIs, 1},
        {"frame_relay_client_sent_bytes_total", "", Expected::kAtLeast, 10000}}},
      {"AClientDropped",
       {{"frame_relay_clients", "", Expected::kIs, 1},
        {"frame_relay_client_connections_total", "", Expected::kIs, 2},
        {"frame_relay_client_drops_total", "reason=\"stalled\"", Expected::kIs, 1},
        {"frame_relay_client_drops_total", "reason=\"too_slow\"", Expected::kIs, 0}}},
      {"AClientRefused",
       {{"frame_relay_clients", "", Expected::kIs, 2},
        {"frame_relay_client_connections_total", "", Expected::kIs, 3},
        {"frame_relay_client_refusals_total", "reason=\"too_many_clients\"", Expected::kIs, 1},
        {"frame_relay_client_refusals_total", "reason=\"not_allowed\"", Expected::kIs, 0}}},
      {"TheSourceLost",
       {{"frame_relay_source_up", "", Expected::kIs, 0},
        {"frame_relay_source_state", "state=\"lost\"", Expected::kIs, 1},
        {"frame_relay_source_state", "state=\"live\"", Expected::kIs, 0},
        {"frame_relay_source_losses_total", "", Expected::kIs, 1},
        {"frame_relay_source_opens_total", "", Expected::kAtLeast, 2},
        {"frame_relay_clients", "", Expected::kIs, 2}}},
  };
  return steps;
}

TEST(RelayMetrics, AreTrueToWhatTheRelayDidStepByStep) {
  SenderPictures pictures;
  pictures.keyframeEvery = 1;
  pictures.busy = true;  // a stream of some size, which fills a stalled client's queue
  LiveSender sender(Transport::kUdp, kFps, "127.0.0.1", pictures);
  const std::string folder = temporaryFolder("relay-metrics");
  const std::string file = folder + "/frame-relay.prom";
  RelayProcess relay(sender.url(),
                     {"--metrics", "127.0.0.1:0", "--metrics-file", file, "--source-timeout", "2",
                      "--send-timeout", "5", "--max-clients", "2"});
  ASSERT_NE(relay.port(), 0) << explain(relay, sender);
  const int port = scrapePort(relay);
  ASSERT_NE(port, 0) << explain(relay, sender);
  std::unique_ptr<StreamClient> client;
  std::unique_ptr<StreamClient> stalled;
  std::unique_ptr<StreamClient> second;
  std::unique_ptr<StreamClient> refused;
  // What each step does before its metrics are looked at.
  const std::vector<std::function<void()>> actions{
      [&] { ASSERT_TRUE(relay.process().waitForErr("source live", seconds(60))); },
      [&] { client = std::make_unique<StreamClient>(relay.port()); },
      [&] {
        stalled = std::make_unique<StreamClient>(relay.port(), true);
        ASSERT_TRUE(relay.process().waitForErr("dropped: took nothing", seconds(90)));
      },
      [&] {
        // Accepted in the order they connect: the second is served.
        second = std::make_unique<StreamClient>(relay.port());
        refused = std::make_unique<StreamClient>(relay.port());
        ASSERT_TRUE(pollUntil([&] { return refused->ended(); }, seconds(30)));
      },
      [&] { sender.end(); },
  };
  ASSERT_EQ(actions.size(), metricsSteps().size());
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const MetricsStep& step = metricsSteps()[i];
    SCOPED_TRACE(step.name);
    actions[i]();
    ASSERT_FALSE(HasFatalFailure()) << explain(relay, sender);
    std::string scraped;
    std::string written;
    const bool held = pollUntil(
        [&] {
          scraped = scrape(port);
          written = readFile(file);
          return unmet(relay, scraped, step.expected).empty() &&
                 unmet(relay, written, step.expected).empty();
        },
        seconds(60));
    EXPECT_TRUE(held) << "on the endpoint:\n"
                      << unmet(relay, scraped, step.expected) << "in the file:\n"
                      << unmet(relay, written, step.expected) << scraped << explain(relay, sender);
    EXPECT_EQ(promtoolProblems(scraped), "") << scraped;
  }
  std::remove(file.c_str());
  rmdir(folder.c_str());
}

// --- Its lines in the journal.

// Where standard error is the journal and no journal takes the lines with
// their fields (no journald here), each line has its priority in front: a
// source not available and a refused client are warnings.
TEST(RelayJournal, WhereStandardErrorIsTheJournalEachLineHasItsPriority) {
  if (journalRuns()) {
    GTEST_SKIP() << "a journal runs here: its lines go there, with their fields "
                    "(the service test reads them with journalctl)";
  }
  // Standard error is a file of the test's, which JOURNAL_STREAM names.
  const std::string log = temporaryFile("relay-journal-stream");
  const JournalStream stream = journalStreamTo(log);
  ASSERT_FALSE(stream.variable.empty());
  Process relay(binaryPath("tools/frame-relay/frame-relay"),
                {"--source", silentSource(), "--port", "0", "--quiet", "--source-timeout", "0.5",
                 "--allow", "192.0.2.0/24"},
                {stream.variable}, "/dev/null", stream.inChild);
  ASSERT_TRUE(pollUntil([&] { return readFile(log).find("listening on") != std::string::npos; },
                        seconds(30)))
      << readFile(log) << relay.err();
  const std::string listening = readFile(log);
  const std::size_t address = listening.find("listening on 127.0.0.1:");
  ASSERT_NE(address, std::string::npos) << listening;
  const int port = std::atoi(listening.c_str() + address + 23);
  StreamClient refused(port);
  ASSERT_TRUE(pollUntil([&] { return refused.ended(); }, seconds(30))) << readFile(log);
  ASSERT_TRUE(pollUntil(
      [&] {
        const std::string err = readFile(log);
        return err.find("<4>frame-relay: source not available") != std::string::npos &&
               err.find("refused: not in --allow") != std::string::npos;
      },
      seconds(30)))
      << readFile(log);
  const std::string err = readFile(log);
  std::remove(log.c_str());
  EXPECT_EQ(err.rfind("<6>frame-relay: listening on 127.0.0.1:", 0), 0U) << err;
  EXPECT_NE(err.find("\n<4>frame-relay: 127.0.0.1:"), std::string::npos) << err;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(hasPriority(line, "frame-relay")) << line;
  }
}

}  // namespace
