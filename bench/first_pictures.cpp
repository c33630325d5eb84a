#include "first_pictures.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <random>

#include "measure.h"
#include "stream_readers.h"
#include "support/live_sender.h"
#include "support/reader.h"
#include "support/server_process.h"

using std::chrono::seconds;

namespace {

// Starts of each stream, at phases drawn from a fixed seed: runs compare.
constexpr int kStarts = 5;
constexpr unsigned kPhaseSeed = 20261225;

struct StreamKind {
  const char* name;
  double interval;  // between keyframes, or the refresh period
  bool intraRefresh;
  bool hevc;
};

// A reader started at once, and when its first whole picture came, if one did.
struct Started {
  std::function<bool()> hasPicture;
  std::function<Clock::time_point()> firstAt;
  std::vector<std::shared_ptr<void>> keep;
};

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

Started readRaw(const std::string& program, const std::vector<std::string>& args) {
  auto output = std::make_shared<RawOutput>(program, args);
  return {[output] { return !output->seen().empty(); },
          [output] { return output->seen().front().at; },
          {output}};
}

std::vector<std::string> gstreamerToRaw(const std::string& url, bool hevc) {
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
          "videoconvert",
          "!",
          "video/x-raw,format=BGR,width=960,height=540",
          "!",
          "fdsink",
          "fd=1"};
}

// The readers, in the order of the table's columns.
std::vector<std::string> readerNames(const Settings& settings, bool withGstreamer) {
  std::vector<std::string> readers{"frame-server on demand", "frame-server on, a new viewer"};
  if (!settings.serverBefore.empty()) {
    readers.insert(readers.end(), {"before: on demand", "before: on, a new viewer"});
  }
  readers.emplace_back("ffmpeg");
  if (withGstreamer) {
    readers.emplace_back("GStreamer");
  }
  return readers;
}

// Every reader of the stream started at once; the seconds to each one's
// first picture, -1 for none.
std::vector<double> oneStart(const std::string& url, const std::vector<std::string>& args,
                             const std::shared_ptr<ServerProcess>& on,
                             const std::shared_ptr<ServerProcess>& onBefore, const std::string& gst,
                             bool hevc, double interval, const Settings& settings) {
  std::vector<Started> readers;
  const auto t0 = Clock::now();
  readers.push_back(readServer(ServerProcess::fromSystemd(args)));
  readers.push_back(viewerOf(on));
  if (onBefore) {
    readers.push_back(readServer(ServerProcess::fromSystemd(args, settings.serverBefore)));
    readers.push_back(viewerOf(onBefore));
  }
  readers.push_back(readRaw("/usr/bin/ffmpeg", ffmpegToRaw(url, false)));
  if (!gst.empty()) {
    readers.push_back(readRaw(gst, gstreamerToRaw(url, hevc)));
  }
  pollUntil(
      [&] {
        return std::all_of(readers.begin(), readers.end(),
                           [](const Started& reader) { return reader.hasPicture(); });
      },
      seconds(static_cast<int>(2 * interval) + 30));
  std::vector<double> waits;
  waits.reserve(readers.size());
  for (const Started& reader : readers) {
    waits.push_back(
        reader.hasPicture() ? std::chrono::duration<double>(reader.firstAt() - t0).count() : -1);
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
  LiveSender sender(Transport::kMulticast, 30, "127.0.0.1", pictures);
  const std::string& url = sender.url();
  const std::vector<std::string> args{"--source", url, "--quiet"};
  // The servers that are on already, live when each start comes.
  auto on = std::make_shared<ServerProcess>(args);
  std::shared_ptr<ServerProcess> onBefore;
  if (!settings.serverBefore.empty()) {
    onBefore =
        std::make_shared<ServerProcess>(args, ServerProcess::Status::kQuiet, settings.serverBefore);
  }
  std::vector<std::vector<double>> waits(readers);
  for (int start = 0; start < kStarts; ++start) {
    std::uniform_real_distribution<double> phase(0, kind.interval);
    pause(kind.interval + phase(random));  // the servers that are on have a picture by now
    const std::vector<double> these =
        oneStart(url, args, on, onBefore, gst, hevc, kind.interval, settings);
    for (std::size_t r = 0; r < readers; ++r) {
      waits[r].push_back(these[r]);
    }
  }
  FirstPictures::Row row;
  row.stream = std::string(hevc ? "H.265, " : "H.264, ") + kind.name;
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
  const std::vector<StreamKind> kinds{
      {"a keyframe every 1 s", 1, false, false},   {"a keyframe every 2 s", 2, false, false},
      {"a keyframe every 5 s", 5, false, false},   {"a keyframe every 10 s", 10, false, false},
      {"a keyframe every 20 s", 20, false, false}, {"intra refresh over 1 s", 1, true, false}};
  std::mt19937 random(kPhaseSeed);
  for (const bool hevc : {false, true}) {
    for (const StreamKind& kind : kinds) {
      if (hevc && kind.intraRefresh) {
        continue;  // x265 refreshes with keyframes of its own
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
      "already. ffmpeg (-fflags nobuffer -flags low_delay) and GStreamer (udpsrc ! tsdemux ! "
      "parsebin ! avdec_h264 or avdec_h265) read the stream from their own start.\n\n";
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
