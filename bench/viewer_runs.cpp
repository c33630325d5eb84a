/*
 * Runs a viewer against a frame server of its own and gathers what it costs and how well it is
 * fed. The server's frame log ties the steps together: it shows that the viewer has taken its
 * first frame, counts frames over the measure and gives the send times for the pacing.
 * measureViewer makes one run in a fixed order (server listening, viewer started, first frame,
 * warm-up, measure, latency), and medianOf folds several such rounds into one result.
 */
#include "viewer_runs.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "latency_marker.h"
#include "measure.h"

using std::chrono::seconds;

std::vector<Viewer> viewersToMeasure(const Settings& settings) {
  std::vector<Viewer> viewers{{"video-client", true, {settings.binaries + "/video-client"}}};
  for (const auto& [name, binary] : settings.also) {
    viewers.push_back({name, true, {binary}});
  }
  const std::string gst = findProgram("gst-launch-1.0");
  if (!gst.empty()) {
    // Raw frames carry no header, so the size, pixel format and rate have to be spelled out here,
    // as for ffplay below. Both are listed only where the program is found.
    viewers.push_back({"GStreamer",
                       false,
                       {gst, "tcpclientsrc", "host=127.0.0.1", "port=2769", "!", "rawvideoparse",
                        "width=960", "height=540", "format=bgr", "framerate=60/1", "!",
                        "videoconvert", "!", "ximagesink", "sync=false"}});
  }
  const std::string ffplay = findProgram("ffplay");
  if (!ffplay.empty()) {
    viewers.push_back(
        {"ffplay",
         false,
         {ffplay, "-f", "rawvideo", "-pixel_format", "bgr24", "-video_size", "960x540",
          "-framerate", "60", "-fflags", "nobuffer", "-i", "tcp://127.0.0.1:2769"}});
  }
  return viewers;
}

namespace {

// How far the send times of frames first to last of the log stray from
// first's + k / rate: the 99th percentile and the last one's.
void measurePacing(const std::vector<std::int64_t>& sentAt, std::size_t first, std::size_t last,
                   double rate, ViewerResult& result) {
  // The log's times are in ns, the strays in ms. At 30 frames/s the third frame after first is due
  // at 100 ms; sent at 101.5 ms, it strays by 1.5. Each is held against first and not against the
  // frame before, so a slow drift adds up and shows in the last one.
  std::vector<double> stray;
  for (std::size_t k = first; k < last && k < sentAt.size(); ++k) {
    const double due = static_cast<double>(k - first) * 1e3 / rate;
    stray.push_back(std::abs(static_cast<double>(sentAt[k] - sentAt[first]) / 1e6 - due));
  }
  result.paceP99 = percentile(stray, 0.99);
  // Needs at least one stray, which the caller ensures by asking for two frames or more. The value
  // is absolute: it doesn't tell early from late.
  result.paceDrift = stray.back();
}

// The figures of a viewer that takes frames already: CPU, memory, frames/s
// and pacing over the measure.
void measureRunning(const Process& client, pid_t displayServer, const char* logPath, double rate,
                    const Settings& settings, ViewerResult& result) {
  const auto start = Clock::now();
  const double viewerCpu0 = cpuSeconds(client.pid());
  const double xCpu0 = cpuSeconds(displayServer);
  const double rss0 = procMegabytes(client.pid(), "status", "VmRSS:");
  const std::size_t frames0 = readFrameLog(logPath).at.size();
  pause(settings.measure);
  const double viewerCpu1 = cpuSeconds(client.pid());
  const double xCpu1 = cpuSeconds(displayServer);
  const std::size_t frames1 = readFrameLog(logPath).at.size();
  // The time that really passed, as reading /proc and the log takes some beyond the pause.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  result.rss = procMegabytes(client.pid(), "status", "VmRSS:");
  // Pss splits shared pages among the processes that map them, where VmRSS counts them in full for
  // each.
  result.pss = procMegabytes(client.pid(), "smaps_rollup", "Pss:");
  result.rssGrowth = result.rss - rss0;
  // A rate of 0 sets no schedule to stray from, and a single new frame would only be compared with
  // itself.
  if (rate > 0 && frames1 > frames0 + 1) {
    measurePacing(readFrameLog(logPath).at, frames0, frames1, rate, result);
  }
  const auto frames = static_cast<double>(frames1 - frames0);
  result.fps = frames / elapsed;
  // Without a new frame there is nothing to divide by, so the costs per frame are left as they
  // were.
  if (frames > 0) {
    result.viewerMsPerFrame = (viewerCpu1 - viewerCpu0) * 1000 / frames;
    result.xMsPerFrame = (xCpu1 - xCpu0) * 1000 / frames;
  }
}

}  // namespace

ViewerResult measureViewer(const Viewer& viewer, double rate, const Settings& settings,
                           XDisplay& display, const std::string& runtime) {
  ViewerResult result;
  result.viewer = viewer.name;
  result.rate = rate;
  char logPath[] = "/tmp/vc-bench-frames-XXXXXX";
  // Only the name is needed: the server is given the path, and the log is read back through it.
  close(mkstemp(logPath));

  std::vector<std::string> serverArgs{"--fps",
                                      rate > 0 ? std::to_string(static_cast<int>(rate)) : "0",
                                      "--quiet", "--frame-log", logPath};
  if (!viewer.sendsRequest) {
    serverArgs.emplace_back("--no-request");
  }
  Process server(settings.binaries + "/tools/frame-server/frame-server", serverArgs);
  // The viewer must not start before this, or its connection could be refused.
  if (!server.waitForErr("listening on", seconds(30))) {
    result.problem = "the frame server did not start: " + server.err();
    return result;
  }
  const std::vector<std::string> args(viewer.command.begin() + 1, viewer.command.end());
  // The first word of the command is the program, the rest its arguments. SDL's dummy audio driver
  // spares the viewer a sound device.
  Process client(viewer.command[0], args,
                 {display.environment(), "XDG_RUNTIME_DIR=" + runtime, "SDL_AUDIODRIVER=dummy"});
  // A first entry in the log shows that the viewer is connected and taking frames; only then does
  // the warm-up count.
  if (!pollUntil([&] { return !readFrameLog(logPath).at.empty(); }, seconds(30))) {
    result.problem = "no frame was taken: " + client.err().substr(0, 400);
  } else {
    pause(settings.warmup);
    measureRunning(client, display.serverPid(), logPath, rate, settings, result);
    // Latency is taken at 30 frames/s alone, and after the running figures, so that its work
    // doesn't add to their CPU and memory.
    if (rate == 30 && settings.latency > 0) {
      const Latency latency = measureLatency(display, logPath, settings.latency);
      result.p50 = latency.p50;
      result.p99 = latency.p99;
      result.problem = latency.problem;
    }
  }
  // The viewer goes first, so it doesn't see its server vanish, and the log is removed once
  // neither runs.
  stop(client);
  stop(server);
  unlink(logPath);
  return result;
}

// Starts as a copy of the first round, which keeps the viewer's name and rate, so rounds must not
// be empty. Each figure's median is taken by itself: fps may come from one round and rss from
// another.
ViewerResult medianOf(const std::vector<ViewerResult>& rounds) {
  ViewerResult median = rounds.front();
  auto of = [&](auto field) {
    std::vector<double> values;
    values.reserve(rounds.size());
    for (const ViewerResult& round : rounds) {
      values.push_back(round.*field);
    }
    median.*field = percentile(values, 0.5);
  };
  // Rounds without the figure don't count: with p50 in two rounds of three, the median is of those
  // two. With none, the first round's empty value stays.
  auto ofOptional = [&](auto field) {
    std::vector<double> values;
    for (const ViewerResult& round : rounds) {
      if (round.*field) {
        values.push_back(*(round.*field));
      }
    }
    if (!values.empty()) {
      median.*field = percentile(values, 0.5);
    }
  };
  for (auto field :
       {&ViewerResult::fps, &ViewerResult::viewerMsPerFrame, &ViewerResult::xMsPerFrame,
        &ViewerResult::rss, &ViewerResult::pss, &ViewerResult::rssGrowth}) {
    of(field);
  }
  // A loop of its own, since these members are optionals and one braced list can't mix the two
  // pointer types.
  for (auto field :
       {&ViewerResult::p50, &ViewerResult::p99, &ViewerResult::paceP99, &ViewerResult::paceDrift}) {
    ofOptional(field);
  }
  // One round with a problem is enough to mark the result; of several, the last one's text is
  // kept.
  for (const ViewerResult& round : rounds) {
    if (!round.problem.empty()) {
      median.problem = round.problem;
    }
  }
  return median;
}
