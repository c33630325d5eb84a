/*
 * Measures what packet loss, camera outages and large pictures do to the frame server, with ffmpeg
 * beside it for loss and size. measureLossy first moves the process into a network of its own,
 * since the packet drops are set for that network, then runs the paths, the returns and the sizes
 * in turn. The drop rate is state shared by these steps: measurePath sets it for its senders and
 * puts it back to 0 before the next step relies on a whole link. lossySection prints whatever was
 * filled in, with the problem text last.
 */
#include "lossy_links.h"

#include <memory>
#include <numeric>
#include <sstream>
#include <vector>

#include "measure.h"
#include "stream_readers.h"
#include "support/live_sender.h"
#include "support/netns.h"
#include "support/reader.h"
#include "support/server_process.h"

using std::chrono::seconds;

namespace {

// Frames a second and their ages over the measure, of what reader took.
template <typename Taker>
void measureTaker(const Taker& taker, const LiveSender& sender, const Settings& settings,
                  double& fps, double& p50, double& p99) {
  // One set of frames serves both figures, so rate and age describe the same stretch of time. 290
  // frames over a measure of 10 s give 29.0 frames/s, however old the frames were.
  const std::vector<Seen> measured = takenOverTheMeasure(taker, settings);
  fps = static_cast<double>(measured.size()) / settings.measure;
  std::tie(p50, p99) = delays(sender, measured);
}

// One row group of the table. An empty rtspTransport marks a path that is not RTSP: the server
// then gets no --rtsp-transport option.
struct PathKind {
  const char* name;
  Transport transport;
  std::string rtspTransport;  // for RTSP
};

// Gives the server and then ffmpeg a turn on the same kind of path at the same loss, each with its
// own sender.
LossyFigures::Path measurePath(const PathKind& kind, double loss, const Settings& settings) {
  LossyFigures::Path path;
  path.transport = kind.name;
  path.lossPercent = loss;
  const SenderPictures busy{1, true};
  // Takes the sender as an argument because the RTSP port belongs to that sender, so the rule has
  // to be set again for each new one. The port is passed for RTSP over TCP only, where the stream
  // travels in the server's TCP segments; the other kinds pass 0.
  auto losing = [&](const LiveSender& sender) {
    loseAtRandom(loss, kind.rtspTransport == "tcp" ? sender.rtspPort() : 0);
  };
  {
    LiveSender sender(kind.transport, 30, "127.0.0.1", busy);
    // Loss is on before the reader starts, so connecting and the first pictures suffer it too, not
    // just the measured stretch.
    losing(sender);
    std::vector<std::string> args{"--source", sender.url(), "--status-every", "1"};
    if (!kind.rtspTransport.empty()) {
      args.insert(args.end(), {"--rtsp-transport", kind.rtspTransport});
    }
    // The status has to be shown, and once a second, because the count of damaged pictures is read
    // out of the server's error output further down.
    ServerProcess server(args, ServerProcess::Status::kShown);
    Reader viewer(server.port(), quickPace());
    measureTaker(viewer, sender, settings, path.serverFps, path.serverAgeP50, path.serverAgeP99);
    // Read while the server is still in scope. The log goes back to the server's start, so this
    // count covers more time than the frames/s beside it and the two should not be divided.
    path.damaged = damagedIn(server.process().err());
  }
  {
    // A sender of its own: an SRT encoder takes one caller.
    LiveSender sender(kind.transport, 30, "127.0.0.1", busy);
    losing(sender);
    RawOutput ffmpeg(
        "/usr/bin/ffmpeg",
        ffmpegToRaw(sender.url(), false, kind.rtspTransport.empty() ? "tcp" : kind.rtspTransport));
    measureTaker(ffmpeg, sender, settings, path.ffmpegFps, path.ffmpegAgeP50, path.ffmpegAgeP99);
  }
  // Without this the last loss would stay in force: the SRT path ends at 2 %, and the camera
  // returns measured next would run on that link.
  loseAtRandom(0);
  return path;
}

// An ffmpeg camera of size at 30 frames/s over UDP, one slice a picture as
// most cameras send: the server and ffmpeg take turns.
LossyFigures::Size measureSize(const std::string& size, const Settings& settings) {
  LossyFigures::Size figures;
  figures.name = size;
  const std::string url = "udp://127.0.0.1:" + std::to_string(freePort(false));
  Process camera("/usr/bin/ffmpeg", testPictureCamera(size, "ultrafast", url + "?pkt_size=1316",
                                                      {"-x264-params", "sliced-threads=0:slices=1",
                                                       "-pix_fmt", "yuv420p"}));
  {
    ServerProcess server({"--source", url});
    Reader viewer(server.port());
    // Whole and torn frames both cost the server CPU, so both are in the divisor. Unlike the 1080p
    // measure of the live sources, this is a single turn with no median over rounds.
    const CpuPerFrame cost = cpuPerFrame(
        server.process().pid(), [&] { return viewer.count() + viewer.torn(); }, settings);
    figures.serverFps = cost.fps;
    figures.serverMsPerFrame = cost.ms;
  }
  {
    RawOutput ffmpeg("/usr/bin/ffmpeg", ffmpegToRaw(url, true));
    const CpuPerFrame cost = cpuPerFrame(
        ffmpeg.pid(), [&] { return ffmpeg.count(); }, settings);
    figures.ffmpegFps = cost.fps;
    figures.ffmpegMsPerFrame = cost.ms;
  }
  stop(camera);
  return figures;
}

// An RTSP camera away for a while, then back: from its return to the
// viewer's first new frame; where a return was slow, the server's own
// account of it.
void measureReturns(LossyFigures& figures) {
  LiveSender camera(Transport::kRtsp);
  ServerProcess server({"--source", camera.url()});
  Reader viewer(server.port());
  // A first frame shows that server and viewer are up, so the outages below time a return and not
  // a first start.
  pollUntil([&] { return viewer.count() > 0; }, seconds(30));
  for (const int outage : {5, 20, 60}) {
    LossyFigures::Return back;
    back.outageS = outage;
    camera.end();
    // Read after the camera has ended, so no later picture can have come from before the outage.
    // With 900 here, a late picture 900 does not count as the return, while 901 does. This rests
    // on the numbers rising across the outage.
    const long long before = camera.newest();
    pause(outage);
    const auto returned = camera.offer();
    // If nothing new comes within 120 s, firstFrameS keeps its -1 and the row is still added, so a
    // failed return shows in the table.
    if (pollUntil(
            [&] {
              const auto seen = viewer.seen();
              return !seen.empty() && seen.back().number > before;
            },
            seconds(120))) {
      back.firstFrameS = std::chrono::duration<double>(viewer.seen().back().at - returned).count();
    }
    figures.returns.push_back(back);
    // Lets the stream run for a moment before the next outage cuts it off.
    pause(3);
  }
  // Where a return was slow, the server's own account of it.
  bool slow = false;
  for (const auto& back : figures.returns) {
    // Slow means that no frame came (-1) or that it took more than 3 s: 2.9 s adds no log, 3.1 s
    // does. One slow return is enough for the log of all three.
    slow = slow || back.firstFrameS < 0 || back.firstFrameS > 3;
  }
  if (slow) {
    std::istringstream lines(server.process().err());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("source ") != std::string::npos) {
        // Four leading spaces make each line part of a Markdown code block, which needs the empty
        // line that the heading text ends with.
        figures.problem += "    " + line + "\n";
      }
    }
    figures.problem = "A return was slow; the server's log:\n\n" + figures.problem;
  }
}

}  // namespace

LossyFigures measureLossy(const Settings& settings) {
  LossyFigures figures;
  // The benchmark's process stays in this network from here on: this job runs last.
  const std::string why = isolateNetworkForMulticast();
  // Without its own network nothing here is measured: the tables come out with headings only, and
  // the reason follows them.
  if (!why.empty()) {
    figures.problem = why;
    return figures;
  }
  const std::vector<PathKind> kinds{{"multicast", Transport::kMulticast, ""},
                                    {"RTSP over UDP", Transport::kRtsp, "udp"},
                                    {"RTSP over TCP", Transport::kRtsp, "tcp"},
                                    {"SRT", Transport::kSrt, ""}};
  // Four kinds at three losses give twelve paths. The run at 0 % is the baseline that the other
  // two are read against.
  for (const PathKind& kind : kinds) {
    for (const double loss : {0.0, 0.5, 2.0}) {
      figures.paths.push_back(measurePath(kind, loss, settings));
    }
  }

  measureReturns(figures);

  for (const char* size : {"960x540", "1920x1080", "3840x2160"}) {
    figures.sizes.push_back(measureSize(size, settings));
  }
  return figures;
}

std::string lossySection(const LossyFigures& figures) {
  std::string md =
      "\n## Live sources on a lossy path\n\nThe stream of the live tests with a strip of "
      "noise (960x540 H.264 at 30 frames/s, GOP of 30, about 30 datagrams a picture), in a "
      "network of the benchmark's own where nftables drops the given share of the packets "
      "that come in at random (UDP, and for RTSP over TCP the RTSP server's segments). "
      "The server with one viewer, then ffmpeg decoding the same stream on the same path "
      "(`-fflags nobuffer -flags low_delay`), in turns. Age: from the sender's frame to the "
      "viewer's socket or ffmpeg's output. Frames/s: pictures whose number reads whole. "
      "The RTSP camera (GStreamer's `rtph264pay config-interval=-1`, with x264's slice "
      "threads) sends its parameter sets before each slice of a keyframe; ffmpeg decodes "
      "each part as a picture of its own, and most of the pictures that follow come out "
      "broken, so that only about 4 a second read whole there. Damaged: "
      "pictures that the server's status counted, over the whole turn.\n\n" +
      tableHeading({"transport", "loss %", "frame-server frames/s", "age p50 ms", "p99 ms",
                    "damaged", "ffmpeg frames/s", "age p50 ms", "p99 ms"});
  for (const auto& path : figures.paths) {
    md += tableRow({path.transport, fixed(path.lossPercent, 1), fixed(path.serverFps, 1),
                    fixed(path.serverAgeP50, 0), fixed(path.serverAgeP99, 0),
                    std::to_string(path.damaged), fixed(path.ffmpegFps, 1),
                    fixed(path.ffmpegAgeP50, 0), fixed(path.ffmpegAgeP99, 0)});
  }
  md +=
      "\nAn RTSP camera away (its server gone, so connections are refused), then back: "
      "from its return (its server listens again) to the viewer's first new frame.\n\n" +
      tableHeading({"outage s", "first new frame after s"});
  for (const auto& back : figures.returns) {
    md += tableRow({std::to_string(back.outageS), fixed(back.firstFrameS)});
  }
  md +=
      "\nCPU per frame of a camera's stream over UDP (libx264 ultrafast, one slice a "
      "picture, 30 frames/s) brought to 960x540 BGR: the server with one viewer, beside "
      "ffmpeg scaling the same stream (`-s 960x540 -sws_flags area`), in turns.\n\n" +
      tableHeading({"stream", "frame-server frames/s", "CPU ms/frame", "ffmpeg frames/s",
                    "CPU ms/frame", "ratio"});
  // The ratio is the server's CPU over ffmpeg's, 9 ms against 6 ms being 1.50x; the floor of 1e-9
  // keeps a figure of 0 for ffmpeg from being a divisor.
  for (const auto& size : figures.sizes) {
    md += tableRow({size.name, fixed(size.serverFps, 1), fixed(size.serverMsPerFrame),
                    fixed(size.ffmpegFps, 1), fixed(size.ffmpegMsPerFrame),
                    fixed(size.serverMsPerFrame / std::max(1e-9, size.ffmpegMsPerFrame)) + "x"});
  }
  if (!figures.problem.empty()) {
    md += "\n" + figures.problem + "\n";
  }
  return md;
}
