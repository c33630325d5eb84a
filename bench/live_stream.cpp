/*
 * Measures the frame server on live streams beside ffmpeg and writes three tables: time to the
 * first frame, delay, and CPU per frame. measureLive works through them in that order, and block
 * scopes end each reader before its rival starts, so the two never compete for the stream or the
 * CPU. The first two parts use numbered pictures from a LiveSender, which let a received frame be
 * matched with its sending time. The last part uses an ffmpeg camera at 1080p and counts frames
 * only.
 */
#include "live_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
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
  // Works in two steps with 30 s each: connect, then wait for a whole frame. Returns -1 if either
  // runs out. The result counts from start, which the caller takes before launching the server, so
  // the server's start-up is part of it.
  std::unique_ptr<Reader> viewer;
  pollUntil(
      [&] {
        const int fd = connectTo(port);
        // The server may not listen yet, so a refused connection just means another try.
        if (fd < 0) {
          return false;
        }
        // The reader takes over the connection that succeeded, so no time goes into opening a
        // second one.
        viewer = std::make_unique<Reader>(Connected{fd});
        return true;
      },
      seconds(30));
  if (!viewer || !pollUntil([&] { return viewer->count() > 0; }, seconds(30))) {
    return -1;
  }
  return std::chrono::duration<double>(viewer->seen().front().at - start).count();
}

}  // namespace

LiveFigures measureLive(const Settings& settings) {
  LiveFigures figures;
  const std::string server = settings.binaries + "/tools/frame-server/frame-server";

  for (const Transport transport : {Transport::kUdp, Transport::kHttp, Transport::kRtsp}) {
    LiveFigures::FirstFrame first;
    first.transport = nameOf(transport);
    {
      LiveSender sender(transport);
      // Lets the stream run before the clock starts, so the sender's own start-up is not measured.
      pause(2);
      const int port = freePort(true);
      const auto start = Clock::now();
      Process running(server,
                      {"--port", std::to_string(port), "--quiet", "--source", sender.url()});
      first.server = firstFrameAfter(start, port);
    }
    {
      // As the README had it before: ffmpeg into a raw pipe, read while watched.
      LiveSender sender(transport);
      pause(2);
      const int port = freePort(true);
      const auto start = Clock::now();
      std::string line = "ffmpeg -hide_banner -loglevel error";
      if (transport == Transport::kRtsp) {
        line += " -rtsp_transport tcp";
      }
      // The quotes keep the shell from interpreting characters in the URL or the path. ffmpeg
      // writes raw frames to standard output, and the server reads them through --source -.
      line += " -i '" + sender.url() + "' -f rawvideo -pix_fmt bgr24 -s 960x540 - | '" + server +
              "' --quiet --port " + std::to_string(port) + " --source -";
      // The pipe between the two programs needs a shell. The clock is already running, so the
      // start of both counts.
      Process running("/bin/sh", {"-c", line});
      first.viaPipe = firstFrameAfter(start, port);
    }
    figures.firstFrames.push_back(first);
  }

  for (const Transport transport : {Transport::kUdp, Transport::kRtsp}) {
    LiveFigures::Delay delay;
    delay.transport = nameOf(transport);
    LiveSender sender(transport);
    {
      ServerProcess running({"--source", sender.url()});
      Reader viewer(running.port());
      pollUntil([&] { return viewer.count() > 0; }, seconds(30));
      pause(settings.warmup);
      // The reader's list grows from its first frame on, so this index marks where the measure
      // begins. With 90 frames after the warm-up and 390 at the end, the last 300 go to delays.
      const std::size_t from = viewer.count();
      pause(settings.measure);
      const std::vector<Seen> seen = viewer.seen();
      std::tie(delay.serverP50, delay.serverP99) = delays(
          sender, std::vector<Seen>(seen.begin() + static_cast<std::ptrdiff_t>(from), seen.end()));
    }
    {
      // Reads the same sender as the server did, after the server has ended, so both delays come
      // from one encoder with the same settings.
      RawOutput ffmpeg("/usr/bin/ffmpeg", ffmpegToRaw(sender.url(), false));
      pollUntil([&] { return ffmpeg.count() > 0; }, seconds(30));
      pause(settings.warmup);
      const std::size_t from = ffmpeg.seen().size();
      pause(settings.measure);
      const std::vector<Seen> seen = ffmpeg.seen();
      std::tie(delay.ffmpegP50, delay.ffmpegP99) = delays(
          sender, std::vector<Seen>(seen.begin() + static_cast<std::ptrdiff_t>(from), seen.end()));
    }
    figures.delays.push_back(delay);
  }

  // A 1080p H.264 camera at 30 frames/s over UDP; the server and ffmpeg take turns.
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
      // Torn frames count here as well as whole ones, because this part needs only the number of
      // frames delivered and not their content.
      pollUntil([&] { return viewer.count() + viewer.torn() > 0; }, seconds(30));
      pause(settings.warmup);
      const double cpu0 = cpuSeconds(running.process().pid());
      const std::size_t frames0 = viewer.count() + viewer.torn();
      pause(settings.measure);
      const auto frames = static_cast<double>(viewer.count() + viewer.torn() - frames0);
      // A round without frames adds no value, so it can't distort the median. In other rounds the
      // CPU seconds used during the measure are spread over its frames: 0.9 s for 300 frames is 3
      // ms each.
      if (frames > 0) {
        serverMs.push_back((cpuSeconds(running.process().pid()) - cpu0) * 1000 / frames);
      }
    }
    {
      RawOutput ffmpeg("/usr/bin/ffmpeg", ffmpegToRaw(url, true));
      pollUntil([&] { return ffmpeg.count() > 0; }, seconds(30));
      pause(settings.warmup);
      // Read after the warm-up, so that opening the stream and starting the decoder stay out of
      // the cost per frame.
      const double cpu0 = cpuSeconds(ffmpeg.pid());
      const std::size_t frames0 = ffmpeg.count();
      pause(settings.measure);
      const auto frames = static_cast<double>(ffmpeg.count() - frames0);
      if (frames > 0) {
        ffmpegMs.push_back((cpuSeconds(ffmpeg.pid()) - cpu0) * 1000 / frames);
      }
    }
  }
  stop(camera);
  // Both sides need at least one round with frames. Otherwise both costs stay 0 and problem says
  // why.
  if (serverMs.empty() || ffmpegMs.empty()) {
    figures.problem = "the 1080p stream gave no frames";
  } else {
    figures.serverMsPerFrame = percentile(serverMs, 0.5);
    figures.ffmpegMsPerFrame = percentile(ffmpegMs, 0.5);
  }
  return figures;
}

// Turns the figures into three Markdown tables and a closing sentence. It measures nothing itself,
// and its texts describe the settings used in measureLive, so the two must change together.
std::string liveSection(const LiveFigures& figures) {
  std::string md =
      "\n## Live sources\n\nStreams that the benchmark serves itself, as the live tests do: "
      "960x540 H.264 at 30 frames/s, GOP of 30, each frame numbered.\n\n"
      "Time to first frame: from the server's start, with the stream already on, to a "
      "viewer's first whole frame. Before, a live stream came in through ffmpeg into a raw "
      "pipe (`ffmpeg -i URL -f rawvideo ... - | frame-server --source -`).\n\n"
      "| stream | frame-server --source URL, s | ffmpeg into a raw pipe, s |\n|---|---|---|\n";
  for (const auto& first : figures.firstFrames) {
    md += "| " + first.transport + " | " + fixed(first.server) + " | " + fixed(first.viaPipe) +
          " |\n";
  }
  md +=
      "\nDelay from the sender's frame (written into the encoder) to the viewer's socket, "
      "beside ffmpeg decoding the same stream into a pipe (`-fflags nobuffer -flags "
      "low_delay`): what the server adds is the difference.\n\n"
      "| stream | frame-server p50 ms | p99 ms | ffmpeg p50 ms | p99 ms | added at p50 ms "
      "|\n|---|---|---|---|---|---|\n";
  for (const auto& delay : figures.delays) {
    // The last column is the difference of the two medians, not the median of differences: 42.0 ms
    // and 35.5 ms give 6.5 ms.
    md += "| " + delay.transport + " | " + fixed(delay.serverP50, 1) + " | " +
          fixed(delay.serverP99, 1) + " | " + fixed(delay.ffmpegP50, 1) + " | " +
          fixed(delay.ffmpegP99, 1) + " | " + fixed(delay.serverP50 - delay.ffmpegP50, 1) + " |\n";
  }
  md +=
      "\nCPU per frame for a 1080p H.264 stream at 30 frames/s over UDP, brought to "
      "960x540 BGR: frame-server with one viewer, beside `ffmpeg -i URL -f rawvideo "
      "-pix_fmt bgr24 -s 960x540 -sws_flags area pipe:1`, in turns; all threads of each "
      "process.\n\n"
      "| reader of the stream | CPU ms/frame |\n|---|---|\n"
      "| frame-server | " +
      fixed(figures.serverMsPerFrame) + " |\n| ffmpeg | " + fixed(figures.ffmpegMsPerFrame) +
      " |\n\nframe-server takes " +
      fixed(figures.serverMsPerFrame / std::max(1e-9, figures.ffmpegMsPerFrame)) +
      "x of ffmpeg's CPU." + (figures.problem.empty() ? std::string() : " " + figures.problem) +
      "\n";
  return md;
}
