#include "first_pictures.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include "measure.h"
#include "stream_readers.h"
#include "support/live_sender.h"
#include "support/reader.h"
#include "support/relay_process.h"
#include "support/server_process.h"

using std::chrono::seconds;

namespace {

// Starts of each stream, at phases drawn from a fixed seed: runs compare.
constexpr int kStarts = 5;
constexpr unsigned kPhaseSeed = 20261225;

// A frame is live when its age is within this of a direct read's.
constexpr double kLiveWithinS = 0.1;
// Cameras of one slice a picture, at a camera's rates for these sizes.
constexpr const char* kRate540 = "3M";
constexpr const char* kRate1080 = "6M";

struct StreamKind {
  const char* name;
  double interval;  // between keyframes, or the refresh period
  bool intraRefresh;
  bool hevc;
  bool fullHd = false;
};

// The stream's name in the table: "H.265, a keyframe every 10 s".
std::string streamName(const StreamKind& kind, bool hevc) {
  return std::string(hevc ? "H.265, " : "H.264, ") + kind.name;
}

// The frames' ages, from the sender's making of each to its coming, in seconds.
std::vector<double> agesOf(const std::vector<Seen>& seen, const LiveSender& sender) {
  std::vector<double> ages;
  for (const Seen& frame : seen) {
    const auto made = sender.madeAt(frame.number);
    if (made) {
      ages.push_back(std::chrono::duration<double>(frame.at - *made).count());
    }
  }
  return ages;
}

// The first of a viewer's frames that came no older than age; nothing if none.
std::optional<Clock::time_point> liveFrom(const std::vector<Seen>& seen, const LiveSender& sender,
                                          double age) {
  for (const Seen& frame : seen) {
    const auto made = sender.madeAt(frame.number);
    if (made && std::chrono::duration<double>(frame.at - *made).count() <= age) {
      return frame.at;
    }
  }
  return std::nullopt;
}

// A reader started at once, and when its first whole picture came, if one did.
struct Started {
  std::function<bool()> hasPicture;
  // Valid only once hasPicture has returned true, as it takes the front of a list that is empty
  // before.
  std::function<Clock::time_point()> firstAt;
  // Holds what must live as long as the reader. The lambdas of readServer capture only the viewer,
  // so without this entry its server would be destroyed on return.
  std::vector<std::shared_ptr<void>> keep;
};

// Takes over a server started for this one viewer and connects to it at once. Both end with the
// returned Started.
Started readServer(std::unique_ptr<ServerProcess> server) {
  auto shared = std::shared_ptr<ServerProcess>(std::move(server));
  auto viewer = std::make_shared<Reader>(shared->port());
  return {[viewer] { return !viewer->seen().empty(); },
          [viewer] { return viewer->seen().front().at; },
          {viewer, shared}};
}

// A new viewer of a server that runs already.
Started viewerOf(const std::shared_ptr<ServerProcess>& server) {
  auto viewer = std::make_shared<Reader>(server->port());
  return {[viewer] { return !viewer->seen().empty(); },
          [viewer] { return viewer->seen().front().at; },
          {viewer}};
}

// For programs that decode the stream themselves and write raw pictures, here ffmpeg and
// GStreamer.
Started readRaw(const std::string& program, const std::vector<std::string>& args) {
  auto output = std::make_shared<RawOutput>(program, args);
  return {[output] { return !output->seen().empty(); },
          [output] { return output->seen().front().at; },
          {output}};
}

std::vector<std::string> gstreamerToRaw(const std::string& url, bool hevc, bool scale) {
  const std::string group = url.substr(6);  // udp://GROUP:PORT
  return {"-q",
          "udpsrc",
          "uri=udp://" + group,
          "!",
          "tsdemux",
          "!",
          "parsebin",
          "!",
          hevc ? "avdec_h265" : "avdec_h264",
          "!",
          scale ? "videoscale" : "identity",
          "!",
          "videoconvert",
          "!",
          "video/x-raw,format=BGR,width=960,height=540",
          "!",
          "fdsink",
          "fd=1"};
}

// The readers, in the order of the table's columns.
std::vector<std::string> readerNames(const Settings& settings, bool withGstreamer) {
  std::vector<std::string> readers{"frame-server on demand", "frame-server on, a new viewer",
                                   "on demand through the relay",
                                   "through the relay: then live after"};
  if (!settings.serverBefore.empty()) {
    readers.insert(readers.end(), {"before: on demand", "before: on, a new viewer"});
  }
  readers.emplace_back("ffmpeg");
  if (withGstreamer) {
    readers.emplace_back("GStreamer");
  }
  return readers;
}

// What one start reads the stream with: the servers that are on already, the
// relay, which has the stream's latest group when each start comes, and what
// a start is timed against.
struct Contenders {
  const LiveSender& sender;
  std::vector<std::string> args;          // a server that reads the stream itself
  std::vector<std::string> throughRelay;  // one that reads it through the relay
  std::shared_ptr<ServerProcess> on;
  std::shared_ptr<ServerProcess> onBefore;
  std::string gst;
};

// The seconds from the relay's reader's first picture to its first live one,
// as young as a direct read's frames (the viewer of the server that is on),
// give or take kLiveWithinS; -1 for none.
double liveAfter(const Reader& direct, const Reader& relayed, const LiveSender& sender,
                 double interval) {
  std::optional<Clock::time_point> live;
  pollUntil(
      [&] {
        const std::vector<double> ages = agesOf(direct.seen(), sender);
        if (ages.empty()) {
          return false;
        }
        live = liveFrom(relayed.seen(), sender, percentile(ages, 0.5) + kLiveWithinS);
        return live.has_value();
      },
      seconds(static_cast<int>(2 * interval) + 30));
  return live && relayed.count() > 0
             ? std::chrono::duration<double>(*live - relayed.seen().front().at).count()
             : -1;
}

// Every reader of the stream started at once; the seconds to each one's
// first picture, -1 for none, and after the relay's reader the seconds it
// took from there to a live picture.
std::vector<double> oneStart(const Contenders& with, const StreamKind& kind, bool hevc,
                             const Settings& settings) {
  const std::string& url = with.sender.url();
  std::vector<Started> readers;
  const auto t0 = Clock::now();
  readers.push_back(readServer(ServerProcess::fromSystemd(with.args)));
  auto onViewer = std::make_shared<Reader>(with.on->port());
  readers.push_back({[onViewer] { return !onViewer->seen().empty(); },
                     [onViewer] { return onViewer->seen().front().at; },
                     {onViewer}});
  auto relayed = std::shared_ptr<ServerProcess>(ServerProcess::fromSystemd(with.throughRelay));
  auto relayViewer = std::make_shared<Reader>(relayed->port());
  readers.push_back({[relayViewer] { return !relayViewer->seen().empty(); },
                     [relayViewer] { return relayViewer->seen().front().at; },
                     {relayViewer, relayed}});
  if (with.onBefore) {
    readers.push_back(readServer(ServerProcess::fromSystemd(with.args, settings.serverBefore)));
    readers.push_back(viewerOf(with.onBefore));
  }
  // A 1920x1080 stream's pictures, brought to 960x540 as the server's are.
  readers.push_back(readRaw("/usr/bin/ffmpeg", ffmpegToRaw(url, kind.fullHd)));
  if (!with.gst.empty()) {
    readers.push_back(readRaw(with.gst, gstreamerToRaw(url, hevc, kind.fullHd)));
  }
  pollUntil(
      [&] {
        return std::all_of(readers.begin(), readers.end(),
                           [](const Started& reader) { return reader.hasPicture(); });
      },
      seconds(static_cast<int>(2 * kind.interval) + 30));
  const double live = liveAfter(*onViewer, *relayViewer, with.sender, kind.interval);
  std::vector<double> waits;
  for (std::size_t r = 0; r < readers.size(); ++r) {
    waits.push_back(readers[r].hasPicture()
                        ? std::chrono::duration<double>(readers[r].firstAt() - t0).count()
                        : -1);
    if (r == 2) {  // the relay's reader
      waits.push_back(live);
    }
  }
  return waits;
}

// One kind of stream: the median wait of each reader over the starts, at
// random phases of the stream.
FirstPictures::Row measureStream(const StreamKind& kind, bool hevc, const std::string& gst,
                                 std::size_t readers, std::mt19937& random,
                                 const Settings& settings) {
  SenderPictures pictures;
  pictures.keyframeEvery = kind.intraRefresh ? 1 : kind.interval;
  pictures.intraRefresh = kind.intraRefresh ? kind.interval : 0;
  pictures.hevc = hevc;
  pictures.busy = true;  // a camera's detail, at a camera's rate
  pictures.fullHd = kind.fullHd;
  pictures.bitRate = kind.fullHd ? kRate1080 : kRate540;
  LiveSender sender(Transport::kMulticast, 30, "127.0.0.1", pictures);
  const std::vector<std::string> args{"--source", sender.url(), "--quiet"};
  RelayProcess relay(sender.url(), {"--quiet"});
  Contenders with{
      sender,  args, {"--source", relay.url(), "--quiet"}, std::make_shared<ServerProcess>(args),
      nullptr, gst};
  if (!settings.serverBefore.empty()) {
    with.onBefore =
        std::make_shared<ServerProcess>(args, ServerProcess::Status::kQuiet, settings.serverBefore);
  }
  std::vector<std::vector<double>> waits(readers);
  for (int start = 0; start < kStarts; ++start) {
    std::uniform_real_distribution<double> phase(0, kind.interval);
    pause(kind.interval + phase(random));  // the servers that are on have a picture by now
    const std::vector<double> these = oneStart(with, kind, hevc, settings);
    for (std::size_t r = 0; r < readers; ++r) {
      waits[r].push_back(these[r]);
    }
  }
  FirstPictures::Row row;
  row.stream = streamName(kind, hevc);
  for (std::vector<double>& each : waits) {
    const bool all = std::none_of(each.begin(), each.end(), [](double w) { return w < 0; });
    row.seconds.push_back(all ? percentile(each, 0.5) : -1);
  }
  return row;
}

}  // namespace

FirstPictures measureFirstPictures(const Settings& settings) {
  FirstPictures figures;
  figures.starts = kStarts;
  const std::string why = isolateNetworkForMulticast();
  if (!why.empty()) {
    return figures;
  }
  const std::string gst = findProgram("gst-launch-1.0");
  figures.readers = readerNames(settings, !gst.empty());
  const std::vector<StreamKind> kinds{{"a keyframe every 1 s", 1, false, false},
                                      {"a keyframe every 2 s", 2, false, false},
                                      {"a keyframe every 5 s", 5, false, false},
                                      {"a keyframe every 10 s", 10, false, false},
                                      {"a keyframe every 20 s", 20, false, false},
                                      {"intra refresh over 1 s", 1, true, false},
                                      {"1920x1080, a keyframe every 1 s", 1, false, false, true},
                                      {"1920x1080, a keyframe every 10 s", 10, false, false, true},
                                      {"1920x1080, a keyframe every 20 s", 20, false, false, true}};
  std::mt19937 random(kPhaseSeed);
  for (const bool hevc : {false, true}) {
    for (const StreamKind& kind : kinds) {
      if (hevc && kind.intraRefresh) {
        continue;  // x265 refreshes with keyframes of its own
      }
      if (!caseChosen(settings, streamName(kind, hevc))) {
        continue;
      }
      figures.rows.push_back(
          measureStream(kind, hevc, gst, figures.readers.size(), random, settings));
    }
  }
  return figures;
}

std::string firstPicturesSection(const FirstPictures& figures) {
  std::string md =
      "\n## The first picture of a camera whose keyframes are far apart\n\n"
      "A multicast stream of numbered 960x540 pictures at 30 frames/s (MPEG-TS; its parameter "
      "sets before each keyframe only, as most encoders send them): the seconds from a "
      "reader's start to its first whole picture, the median of " +
      std::to_string(figures.starts) +
      " starts at random phases of the stream. On demand: the server started at the viewer's "
      "connection, as frame-server.socket starts it; on: a new viewer of a server that runs "
      "already; through the relay: the server started on demand, reading frame-relay (which "
      "has run on the stream all along), and then the seconds from that first picture to the "
      "first live one, as young as the new viewer's of the server that is on, within " +
      fixed(kLiveWithinS, 1) +
      " s. ffmpeg (-fflags nobuffer -flags low_delay) and GStreamer (udpsrc ! tsdemux ! "
      "parsebin ! avdec_h264 or avdec_h265) read the stream from their own start. The pictures "
      "carry a strip of noise, one slice each, at 3 Mbit/s (960x540) and 6 Mbit/s "
      "(1920x1080).\n\n";
  std::vector<std::string> columns{"stream"};
  columns.insert(columns.end(), figures.readers.begin(), figures.readers.end());
  md += tableHeading(columns);
  for (const FirstPictures::Row& row : figures.rows) {
    std::vector<std::string> cells{row.stream};
    for (const double wait : row.seconds) {
      cells.push_back(wait < 0 ? std::string("none") : fixed(wait, 2));
    }
    md += tableRow(cells);
  }
  return md;
}
