/*
 * Measures the age of frames that cross a rate-limited link, and writes the rows as a Markdown
 * section. measureNetworkAges calls measureOne for each rate, viewer count and server in turn, and
 * each run builds its own link, processes and readers. After the warm-up, measureAges matches the
 * remote viewers' frames by number with those of a loopback reader, so both sides must get
 * pictures that come from the same frame server. A run that goes wrong still gives a row, with the
 * reason in problem.
 */
#include "network_ages.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "measure.h"
#include "support/live_sender.h"
#include "support/netns.h"
#include "support/reader.h"
#include "support/server_process.h"

namespace {

struct Served {
  std::unique_ptr<Process> server;  // the frame server that the reference reads
  std::unique_ptr<Process> relay;   // GStreamer, when it serves the link
  int referencePort = 0;
  // Stays 0 when the frame server did not start, which is how measureOne learns of it. Without a
  // relay it equals referencePort.
  int viewerPort = 0;
};

Served serve(const std::string& binary, bool gstreamer) {
  Served served;
  served.referencePort = freePort(true);
  std::vector<std::string> args{"--bind", "0.0.0.0", "--port", std::to_string(served.referencePort),
                                "--fps",  "30",      "--quiet"};
  if (gstreamer) {
    args.emplace_back("--no-request");
  }
  served.server = std::make_unique<Process>(binary, args);
  if (!served.server->waitForErr("listening on", std::chrono::seconds(30))) {
    return served;
  }
  served.viewerPort = served.referencePort;
  if (gstreamer) {
    served.viewerPort = freePort(true);
    // The relay is a client of the frame server and a server to the viewers. rawvideoparse cuts
    // the byte stream into frames of 960 x 540 x 3 = 1,555,200 bytes, so the size and format here
    // must match what the frame server sends. With sync=false the sink sends frames as they come,
    // not by their timestamps.
    served.relay = std::make_unique<Process>(
        findProgram("gst-launch-1.0"),
        std::vector<std::string>{"-q", "tcpclientsrc", "host=127.0.0.1",
                                 "port=" + std::to_string(served.referencePort), "!",
                                 "rawvideoparse", "width=960", "height=540", "format=bgr",
                                 "framerate=30/1", "!", "tcpserversink", "host=0.0.0.0",
                                 "port=" + std::to_string(served.viewerPort), "sync=false"});
    // No output of the pipeline is waited for, so this pause is what gives it time to connect and
    // to open its port before the viewers come.
    pause(2);
  }
  return served;
}

// The ages of the frames that the remote viewers took from from to to, by
// when the reference took each, and the viewers' frames/s.
void measureAges(const Reader& reference, const std::vector<std::unique_ptr<Reader>>& remote,
                 Clock::time_point from, Clock::time_point to, AgeRow& row) {
  std::map<unsigned, Clock::time_point> madeAt;
  for (const Seen& frame : reference.seen()) {
    // emplace keeps the first entry, so a number seen twice counts from its earliest arrival.
    madeAt.emplace(frame.number, frame.at);
  }
  std::vector<double> ages;
  // A start above any real rate, so that the first viewer's figure replaces it.
  row.slowestFps = 1e9;
  for (const auto& viewer : remote) {
    const std::vector<Seen> seen = viewer->seen();
    std::size_t frames = 0;
    for (const Seen& frame : seen) {
      // The window is on the arrival at the viewer: a frame that the reference got 50 ms before
      // from and the viewer 10 ms after it counts, with an age of 60 ms.
      if (frame.at < from || frame.at > to) {
        continue;
      }
      // Counted before the lookup, so a frame that the reference did not get still adds to the
      // frames/s, though it has no age.
      ++frames;
      const auto made = madeAt.find(frame.number);
      if (made != madeAt.end()) {
        ages.push_back(std::chrono::duration<double, std::milli>(frame.at - made->second).count());
      }
    }
    const double fps =
        static_cast<double>(frames) / std::chrono::duration<double>(to - from).count();
    row.slowestFps = std::min(row.slowestFps, fps);
    row.fastestFps = std::max(row.fastestFps, fps);
  }
  // percentile must not be given an empty list; p50 and p99 then stay 0 and the row says why.
  if (ages.empty()) {
    row.problem = "no frame came over the link";
    row.slowestFps = 0;
  } else {
    row.p50 = percentile(ages, 0.5);
    row.p99 = percentile(ages, 0.99);
  }
}

AgeRow measureOne(const std::string& name, const std::string& binary, bool gstreamer,
                  const std::string& rate, int viewers, const Settings& settings) {
  AgeRow row;
  row.server = name;
  row.link = rate;
  row.viewers = viewers;
  // Gives 11, 12, 31 or 32, one for each pair of rate and viewer count. The servers measured on
  // the same pair share the number, as their runs follow one another.
  OtherHost other(viewers * 10 + (rate == "1gbit" ? 1 : 2));
  other.limit(rate);
  Served served = serve(binary, gstreamer);
  if (served.viewerPort == 0) {
    row.problem = "the server did not start";
    return row;
  }
  // The reference: a loopback reader of the frame server itself.
  Reader reference(served.referencePort);
  std::vector<std::unique_ptr<Reader>> remote;
  remote.reserve(static_cast<std::size_t>(viewers));
  for (int i = 0; i < viewers; ++i) {
    remote.push_back(
        std::make_unique<Reader>(Connected{other.connect(other.hostAddress(), served.viewerPort)}));
  }
  pause(settings.warmup);
  const auto from = Clock::now();
  pause(settings.measure);
  measureAges(reference, remote, from, Clock::now(), row);
  // Taken down from the reading end: the viewers, then the relay, then the frame server that feeds
  // it.
  for (auto& viewer : remote) {
    viewer->stop();
  }
  reference.stop();
  if (served.relay) {
    stop(*served.relay);
  }
  stop(*served.server);
  return row;
}

}  // namespace

std::vector<AgeRow> measureNetworkAges(const Settings& settings) {
  std::vector<AgeRow> rows;
  const std::string why = OtherHost::unavailable();
  if (!why.empty()) {
    AgeRow row;
    // server stays empty, which networkSection takes to mean that nothing was measured.
    row.problem = why;
    rows.push_back(row);
    return rows;
  }
  // A name, then the binary to run and whether GStreamer relays its frames to the viewers.
  std::vector<std::pair<std::string, std::pair<std::string, bool>>> servers{
      {"frame-server", {settings.binaries + "/tools/frame-server/frame-server", false}}};
  if (!settings.serverBefore.empty()) {
    servers.push_back({"frame-server before", {settings.serverBefore, false}});
  }
  if (!findProgram("gst-launch-1.0").empty()) {
    servers.push_back({"GStreamer tcpserversink",
                       {settings.binaries + "/tools/frame-server/frame-server", true}});
  }
  for (const char* rate : {"100mbit", "1gbit"}) {
    for (const int viewers : {1, 3}) {
      // The servers are the innermost loop, so those to be compared on a link run one after
      // another: with all three there are 2 x 2 x 3 = 12 rows.
      for (const auto& [name, how] : servers) {
        rows.push_back(measureOne(name, how.first, how.second, rate, viewers, settings));
      }
    }
  }
  return rows;
}

std::string networkSection(const std::vector<AgeRow>& rows) {
  std::string md =
      "\n## Viewers on a limited link\n\nThe test pattern at 30 frames/s over a veth pair to "
      "another network namespace, limited with tc (a token bucket with a 20 ms queue); one "
      "viewer at 30 frames/s takes 373 Mbit/s. A frame's age: from when a loopback reader of "
      "the same server got it to when a viewer over the link got it whole.\n\n" +
      tableHeading({"server", "link", "viewers", "frames/s of each", "age p50 ms", "age p99 ms"});
  for (const AgeRow& row : rows) {
    if (row.server.empty()) {
      // The blank line before the text ends the table, or Markdown would take the text for a row.
      md += "\nNot measured: " + row.problem + "\n";
      continue;
    }
    // With one viewer the slowest and the fastest are the same figure, so it is written once.
    const std::string fps = row.viewers == 1
                                ? fixed(row.fastestFps, 1)
                                : fixed(row.slowestFps, 1) + " to " + fixed(row.fastestFps, 1);
    md += tableRow({row.server, row.link, std::to_string(row.viewers), fps, fixed(row.p50, 0),
                    fixed(row.p99, 0)},
                   row.problem.empty() ? "" : " " + row.problem);
  }
  return md;
}
