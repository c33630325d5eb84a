/*
 * Runs the frame server on streams that the benchmark sends itself, with ffmpeg on the same kind
 * of stream beside it, and turns the figures into a Markdown section. measureLive takes first
 * frames, delays and CPU in that order and fills one LiveFigures, which liveSection prints.
 * Servers and viewers live in blocks of their own, so that a server is gone before ffmpeg has its
 * turn and neither adds to the other's load. A first frame that never came is kept as -1 and a CPU
 * measure without frames as a problem text; neither ends the run.
 */
#include "live_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "marker.h"
#include "measure.h"
#include "stream_readers.h"
#include "support/frames.h"
#include "support/live_sender.h"
#include "support/reader.h"
#include "support/server_process.h"

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Seconds from now until a viewer of the server on port has a first frame.
double firstFrameAfter(Clock::time_point start, int port) {
  // The server may not listen yet, so connecting is tried again until it works. This wait and the
  // one for a frame have 30 s each, so a failure can take about a minute to come back as -1.
  std::unique_ptr<Reader> viewer;
  pollUntil(
      [&] {
        const int fd = connectTo(port);
        if (fd < 0) {
          return false;
        }
        viewer = std::make_unique<Reader>(Connected{fd});
        return true;
      },
      seconds(30));
  if (!viewer || !pollUntil([&] { return viewer->count() > 0; }, seconds(30))) {
    return -1;
  }
  // Counts to the arrival stamp of the first frame, not to the moment the poll noticed it: a start
  // at 10.00 s and a frame stamped 10.85 s give 0.85.
  return std::chrono::duration<double>(viewer->seen().front().at - start).count();
}

// The time to a first frame from a server reading the stream itself, and
// from one fed by ffmpeg through a raw pipe, as the README had it before.
LiveFigures::FirstFrame firstFrames(Transport transport, const std::string& server) {
  LiveFigures::FirstFrame first;
  first.transport = nameOf(transport);
  {
    LiveSender sender(transport);
    // The sender runs for two seconds before the clock starts, which keeps its own start-up out of
    // the figure. The clock is read before the process is launched, so the server's start-up is in
    // it.
    pause(2);
    const int port = freePort(true);
    const auto start = Clock::now();
    Process running(server, {"--port", std::to_string(port), "--quiet", "--source", sender.url()});
    first.server = firstFrameAfter(start, port);
  }
  // The second way gets a fresh sender and port, with the same head start, so that both waits
  // begin under like conditions.
  LiveSender sender(transport);
  pause(2);
  const int port = freePort(true);
  const auto start = Clock::now();
  std::string line = "ffmpeg -hide_banner -loglevel error";
  if (transport == Transport::kRtsp) {
    line += " -rtsp_transport tcp";
  }
  // The single quotes keep the shell from acting on characters such as ? or & in the URL. Size and
  // pixel format are spelled out because raw video has no header to carry them.
  line += " -i '" + sender.url() + "' -f rawvideo -pix_fmt bgr24 -s 960x540 - | '" + server +
          "' --quiet --port " + std::to_string(port) + " --source -";
  Process running("/bin/sh", {"-c", line});
  first.viaPipe = firstFrameAfter(start, port);
  return first;
}

// The delays of the server's frames, and of ffmpeg decoding the same stream.
LiveFigures::Delay delaysOf(Transport transport, const Settings& settings) {
  LiveFigures::Delay delay;
  delay.transport = nameOf(transport);
  LiveSender sender(transport);
  {
    ServerProcess running({"--source", sender.url()});
    Reader viewer(running.port());
    // The viewer's frames are matched with this sender's own record, so the sender must outlive
    // both readers; that is why it stands outside the block.
    std::tie(delay.serverP50, delay.serverP99) =
        delays(sender, takenOverTheMeasure(viewer, settings));
  }
  RawOutput ffmpeg("/usr/bin/ffmpeg", ffmpegToRaw(sender.url(), false));
  std::tie(delay.ffmpegP50, delay.ffmpegP99) =
      delays(sender, takenOverTheMeasure(ffmpeg, settings));
  return delay;
}

// A 1080p H.264 camera at 30 frames/s over UDP; the server and ffmpeg take turns.
void measureCpu(const Settings& settings, LiveFigures& figures) {
  const int udp = freePort(false);
  const std::string url = "udp://127.0.0.1:" + std::to_string(udp);
  Process camera("/usr/bin/ffmpeg",
                 testPictureCamera("1920x1080", "veryfast", url + "?pkt_size=1316"));
  std::vector<double> serverMs;
  std::vector<double> ffmpegMs;
  for (int round = 0; round < settings.rounds; ++round) {
    {
      ServerProcess running({"--source", url});
      Reader viewer(running.port());
      // Torn frames count as well, since the server spent CPU on them too; leaving them out would
      // make each whole frame look dearer.
      const CpuPerFrame cost = cpuPerFrame(
          running.process().pid(), [&] { return viewer.count() + viewer.torn(); }, settings);
      // A turn without frames has no cost per frame, and its value would pull the median down or
      // up, so it is left out.
      if (cost.fps > 0) {
        serverMs.push_back(cost.ms);
      }
    }
    RawOutput ffmpeg("/usr/bin/ffmpeg", ffmpegToRaw(url, true));
    const CpuPerFrame cost = cpuPerFrame(
        ffmpeg.pid(), [&] { return ffmpeg.count(); }, settings);
    if (cost.fps > 0) {
      ffmpegMs.push_back(cost.ms);
    }
  }
  stop(camera);
  // Both sides need at least one good turn, or the two figures stay at 0 and the problem text says
  // why.
  if (serverMs.empty() || ffmpegMs.empty()) {
    figures.problem = "the 1080p stream gave no frames";
  } else {
    figures.serverMsPerFrame = percentile(serverMs, 0.5);
    figures.ffmpegMsPerFrame = percentile(ffmpegMs, 0.5);
  }
}

}  // namespace

LiveFigures measureLive(const Settings& settings) {
  LiveFigures figures;
  const std::string server = settings.binaries + "/tools/frame-server/frame-server";
  for (const Transport transport : {Transport::kUdp, Transport::kHttp, Transport::kRtsp}) {
    figures.firstFrames.push_back(firstFrames(transport, server));
  }
  for (const Transport transport : {Transport::kUdp, Transport::kRtsp}) {
    figures.delays.push_back(delaysOf(transport, settings));
  }
  measureCpu(settings, figures);
  return figures;
}

std::string liveSection(const LiveFigures& figures) {
  std::string md =
      "\n## Live sources\n\nStreams that the benchmark serves itself, as the live tests do: "
      "960x540 H.264 at 30 frames/s, GOP of 30, each frame numbered.\n\n"
      "Time to first frame: from the server's start, with the stream already on, to a "
      "viewer's first whole frame. Before, a live stream came in through ffmpeg into a raw "
      "pipe (`ffmpeg -i URL -f rawvideo ... - | frame-server --source -`).\n\n" +
      tableHeading({"stream", "frame-server --source URL, s", "ffmpeg into a raw pipe, s"});
  for (const auto& first : figures.firstFrames) {
    md += tableRow({first.transport, fixed(first.server), fixed(first.viaPipe)});
  }
  md +=
      "\nDelay from the sender's frame (written into the encoder) to the viewer's socket, "
      "beside ffmpeg decoding the same stream into a pipe (`-fflags nobuffer -flags "
      "low_delay`): what the server adds is the difference.\n\n" +
      tableHeading({"stream", "frame-server p50 ms", "p99 ms", "ffmpeg p50 ms", "p99 ms",
                    "added at p50 ms"});
  // The last column is the difference of the two medians, not the median of differences: 48.0 ms
  // and 30.5 ms give 17.5.
  for (const auto& delay : figures.delays) {
    md += tableRow({delay.transport, fixed(delay.serverP50, 1), fixed(delay.serverP99, 1),
                    fixed(delay.ffmpegP50, 1), fixed(delay.ffmpegP99, 1),
                    fixed(delay.serverP50 - delay.ffmpegP50, 1)});
  }
  // The ratio is the server's cost over ffmpeg's, so 6 ms against 4 ms reads 1.50x. When
  // measureCpu left both at 0, the floor of 1e-9 makes it 0 instead of a division by zero.
  md +=
      "\nCPU per frame for a 1080p H.264 stream at 30 frames/s over UDP, brought to "
      "960x540 BGR: frame-server with one viewer, beside `ffmpeg -i URL -f rawvideo "
      "-pix_fmt bgr24 -s 960x540 -sws_flags area pipe:1`, in turns; all threads of each "
      "process.\n\n" +
      tableHeading({"reader of the stream", "CPU ms/frame"}) +
      tableRow({"frame-server", fixed(figures.serverMsPerFrame)}) +
      tableRow({"ffmpeg", fixed(figures.ffmpegMsPerFrame)}) + "\nframe-server takes " +
      fixed(figures.serverMsPerFrame / std::max(1e-9, figures.ffmpegMsPerFrame)) +
      "x of ffmpeg's CPU." + (figures.problem.empty() ? std::string() : " " + figures.problem) +
      "\n";
  return md;
}
