/*
 * Builds a small network for each case, a Bridge with an OtherHost for each desktop, and measures
 * what the frame servers cost there and how soon and how steadily their viewers get frames.
 * perDesktop and rawFromOneServer set up the two designs and leave the measuring to watch.
 * startedAtOnce and firstFrame instead time servers that a viewer's connection starts.
 * measureSiteScale picks the cases by name, gives each network its own tag and gathers the rows; a
 * case that cannot be set up returns a row with its problem. scaleSection turns the figures into
 * Markdown.
 */
#include "site_scale.h"

#include <algorithm>
#include <memory>

#include "measure.h"
#include "stream_readers.h"
#include "support/live_sender.h"
#include "support/netns.h"
#include "support/reader.h"
#include "support/relay_process.h"
#include "support/server_process.h"

namespace {

using std::chrono::seconds;

constexpr const char* kGroup = "239.255.77.1";  // LiveSender's
// The group for ffmpeg's test picture, apart from the one that LiveSender uses.
constexpr const char* kBigGroup = "239.255.77.2";

// The designs, as the table names them.
constexpr const char* kPerDesktop = "each desktop its own server";
// These texts are also the beginnings or middles of the case names that --cases is matched
// against, so a change here changes which texts choose a case.
constexpr const char* kRawFromOne = "one server, raw frames over its 1 Gbit link";
constexpr const char* kByMulticast = "by multicast";
constexpr const char* kThroughRelay = "through one frame-relay";
// The name that --cases takes for the idle server and the first frames.
constexpr const char* kIdleAndFirstFrames = "one desktop's server idle, and its first frame";

// A case of desktops that start at once, for --cases: "60 desktops at once,
// through one frame-relay, a keyframe every 10 s".
std::string atOnceName(int desktops, double interval, bool viaRelay) {
  // The interval is cut to whole seconds, so 10.0 reads "10"; two intervals that differ only after
  // the point would get the same name.
  return std::to_string(desktops) + " desktops at once, " +
         (viaRelay ? kThroughRelay : kByMulticast) + ", a keyframe every " +
         std::to_string(static_cast<int>(interval)) + " s";
}

std::string serverBinary(const Settings& settings) {
  return settings.binaries + "/tools/frame-server/frame-server";
}

// Every frame a viewer took, numbered or not.
std::size_t taken(const Reader& viewer) {
  // Both counts are needed, because rates and first frames are also wanted for streams whose
  // pictures carry no number.
  return viewer.count() + viewer.torn();
}

// The frames' ages, from the sender's frame to the viewer's socket, where
// they carry the sender's numbers.
void judgeAges(const std::vector<std::unique_ptr<Reader>>& viewers, const LiveSender* sender,
               Clock::time_point from, Clock::time_point to, ScaleRow& row) {
  // The ages of all viewers go into one list, so 10 viewers at 30 frames/s for 10 s give about
  // 3000 values and p99 is that of the whole group. Where no frame qualifies, the row's p50 and
  // p99 stay as they were.
  std::vector<double> ages;
  for (const auto& viewer : viewers) {
    for (const Seen& frame : viewer->seen()) {
      const auto made = sender->madeAt(frame.number);
      // A frame counts only if it arrived within the measured time and the sender knows its
      // number. Both times come from the same clock, so the difference needs no correction.
      if (frame.at >= from && frame.at <= to && made) {
        ages.push_back(std::chrono::duration<double, std::milli>(frame.at - *made).count());
      }
    }
  }
  if (!ages.empty()) {
    row.p50 = percentile(ages, 0.5);
    row.p99 = percentile(ages, 0.99);
  }
}

// The CPU the servers took, and the switch's bytes to its ports, while the
// viewers watch for the settings' time.
void watch(const std::vector<std::unique_ptr<Process>>& servers,
           const std::vector<std::unique_ptr<Reader>>& viewers, const Bridge& bridge,
           const LiveSender* sender, const Settings& settings, ScaleRow& row) {
  // Measuring waits until the slowest viewer has a frame. If one has none after 60 s, the row gets
  // a problem and no figures.
  const bool started = pollUntil(
      [&] {
        return std::all_of(viewers.begin(), viewers.end(),
                           [](const auto& viewer) { return taken(*viewer) > 0; });
      },
      seconds(60));
  if (!started) {
    row.problem = "a viewer had no frame within 60 s";
    return;
  }
  // The warm-up starts only now, so the servers' start and their first pictures stay out of the
  // CPU time.
  pause(settings.warmup);
  double cpu0 = 0;
  // The servers are added up, so cores is the cost of the whole design: 10 servers that each take
  // 1 s of CPU in 10 s make 1 core.
  for (const auto& server : servers) {
    cpu0 += cpuSeconds(server->pid());
  }
  const long long out0 = bridge.bytesOut();
  std::vector<std::size_t> frames0;
  frames0.reserve(viewers.size());
  for (const auto& viewer : viewers) {
    frames0.push_back(taken(*viewer));
  }
  const auto from = Clock::now();
  pause(settings.measure);
  const auto to = Clock::now();
  double cpu1 = 0;
  for (const auto& server : servers) {
    cpu1 += cpuSeconds(server->pid());
  }
  // Divides by the time that really passed, since a pause can last longer than asked for.
  const double length = std::chrono::duration<double>(to - from).count();
  row.cores = (cpu1 - cpu0) / length;
  row.bridgeMBs = static_cast<double>(bridge.bytesOut() - out0) / length / 1e6;
  // Starts above any real rate, so that the first viewer sets it.
  row.slowestFps = 1e9;
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    row.slowestFps =
        std::min(row.slowestFps, static_cast<double>(taken(*viewers[i]) - frames0[i]) / length);
  }
  // Without a LiveSender nobody knows when a frame was made, so the ages are left out.
  if (sender != nullptr) {
    judgeAges(viewers, sender, from, to, row);
  }
}

// The viewers stop before their servers do. The lists may be empty or of different lengths, as
// when a server fails to start and only some viewers are connected.
void stopAll(std::vector<std::unique_ptr<Reader>>& viewers,
             std::vector<std::unique_ptr<Process>>& servers) {
  for (auto& viewer : viewers) {
    viewer->stop();
  }
  for (auto& server : servers) {
    stop(*server);
  }
}

// The test-picture camera of size, sending to the big group on the bridge.
std::unique_ptr<Process> testEncoder(const Bridge& bridge, const std::string& size, int port) {
  // The local address sends the stream out by way of the bridge, and a time to live of 1 keeps
  // routers from passing it on.
  return std::make_unique<Process>(
      "/usr/bin/ffmpeg",
      testPictureCamera(size, "veryfast",
                        "udp://" + std::string(kBigGroup) + ":" + std::to_string(port) +
                            "?pkt_size=1316&localaddr=" + bridge.address() + "&ttl=1"));
}

// Every desktop its own server on its loopback, fed by one multicast stream:
// the numbered frames of the tests' sender (a flat picture: small, but each
// frame's age known), or ffmpeg's busy test picture of size.
ScaleRow perDesktop(int desktops, const std::string& size, int tag, const Settings& settings) {
  // An empty size chooses LiveSender's numbered stream, and a size such as "1920x1080" chooses
  // ffmpeg. Just one of sender and encoder is therefore set below.
  const bool numbered = size.empty();
  ScaleRow row;
  row.design = kPerDesktop;
  row.stream = numbered ? "960x540, numbered" : size + ", testsrc2";
  row.desktops = desktops;
  Bridge bridge(tag);
  bridge.route(kGroup);
  bridge.route(kBigGroup);
  std::unique_ptr<LiveSender> sender;
  std::unique_ptr<Process> encoder;
  std::string url;
  if (!numbered) {
    const int port = freePort(false);
    encoder = testEncoder(bridge, size, port);
    url = "udp://" + std::string(kBigGroup) + ":" + std::to_string(port);
  } else {
    sender = std::make_unique<LiveSender>(Transport::kMulticast, 30, bridge.address());
    url = sender->url();
  }
  // Members of these lists are destroyed in the reverse order of the declarations: viewers, then
  // servers, then the hosts they run in, and the bridge last. Keep the order when adding to it.
  std::vector<std::unique_ptr<OtherHost>> hosts;
  std::vector<std::unique_ptr<Process>> servers;
  std::vector<std::unique_ptr<Reader>> viewers;
  for (int i = 0; i < desktops; ++i) {
    // The tag times 100 plus the desktop's index keeps host numbers apart between cases: tag 72
    // and desktop 5 give 7205. This holds for fewer than 100 desktops.
    hosts.push_back(std::make_unique<OtherHost>(tag * 100 + i, bridge, i));
    servers.push_back(hosts.back()->start(serverBinary(settings), {"--source", url, "--quiet"}));
  }
  // The servers were all launched in the loop above and are waited for only here, so they come up
  // side by side.
  for (int i = 0; i < desktops; ++i) {
    if (!servers[i]->waitForErr("listening on", seconds(30))) {
      row.problem = "a server did not start: " + servers[i]->err();
      stopAll(viewers, servers);
      return row;
    }
    // Each host has a loopback of its own, so the same address and port lead to a different server
    // on each. No --port is passed, so 2769 must be the server's default.
    viewers.push_back(
        std::make_unique<Reader>(Connected{hosts[i]->connect("127.0.0.1", 2769)}, quickPace()));
  }
  // The sender is null for ffmpeg's stream, which tells watch to leave out the ages.
  watch(servers, viewers, bridge, sender.get(), settings, row);
  stopAll(viewers, servers);
  if (encoder) {
    stop(*encoder);
  }
  return row;
}

// One server for all of them, sending raw frames over its 1 Gbit link.
ScaleRow rawFromOneServer(int desktops, int tag, const Settings& settings) {
  // The server's host takes place 0 on the bridge and the desktops take 1 and up, which is why the
  // loop over them starts at 1.
  ScaleRow row;
  row.design = kRawFromOne;
  row.stream = "960x540, numbered";
  row.desktops = desktops;
  Bridge bridge(tag);
  bridge.route(kGroup);
  LiveSender sender(Transport::kMulticast, 30, bridge.address());
  OtherHost serverHost(tag * 100, bridge, 0);
  // The limit is set before the server starts, so that its traffic to the viewers is held to it
  // from the first frame.
  serverHost.limit("1gbit");
  std::vector<std::unique_ptr<Process>> servers;
  // The viewers come from other hosts, so the server must listen beyond its loopback. The allowed
  // viewers are kept between 8 and 64: 30 desktops give 30, and 4 would give 8.
  servers.push_back(serverHost.start(
      serverBinary(settings), {"--source", sender.url(), "--bind", "0.0.0.0", "--max-viewers",
                               std::to_string(std::min(64, std::max(8, desktops))), "--quiet"}));
  std::vector<std::unique_ptr<OtherHost>> hosts;
  std::vector<std::unique_ptr<Reader>> viewers;
  if (!servers[0]->waitForErr("listening on", seconds(30))) {
    row.problem = "the server did not start: " + servers[0]->err();
    return row;
  }
  for (int i = 1; i <= desktops; ++i) {
    hosts.push_back(std::make_unique<OtherHost>(tag * 100 + i, bridge, i));
    viewers.push_back(std::make_unique<Reader>(
        Connected{hosts.back()->connect(serverHost.address(), 2769)}, quickPace()));
  }
  watch(servers, viewers, bridge, &sender, settings, row);
  stopAll(viewers, servers);
  return row;
}

// How long a viewer that starts the server waits for its first frame: the
// server run by systemd-socket-activate, as frame-server.socket runs it.
double firstFrame(const std::vector<std::string>& command, OtherHost* host, int port) {
  // The activator opens the port itself and runs the command after the double dash when a
  // connection comes. Returns seconds, or -1 where the activator did not listen or no frame came
  // within 60 s.
  std::vector<std::string> args{"-l", "127.0.0.1:" + std::to_string(port), "--"};
  args.insert(args.end(), command.begin(), command.end());
  const std::string activate = "/usr/bin/systemd-socket-activate";
  // With a host the activator runs in that host's namespace, and the viewer below must connect
  // from the same one; with null both use this process's own network.
  std::unique_ptr<Process> activator =
      host != nullptr ? host->start(activate, args) : std::make_unique<Process>(activate, args);
  // This is the activator's message, with a capital L; the server's own "listening on" can come
  // only after the connection.
  if (!activator->waitForErr("Listening on", seconds(30))) {
    return -1;
  }
  // The clock starts before the connection, because connecting is what starts the server and its
  // start is part of the wait.
  const auto start = Clock::now();
  const Connected connection{host != nullptr ? host->connect("127.0.0.1", port) : connectTo(port)};
  Reader viewer(connection, quickPace());
  const bool came = pollUntil([&] { return viewer.count() + viewer.torn() > 0; }, seconds(60));
  const double waited =
      came ? std::chrono::duration<double>(viewer.seen().front().at - start).count() : -1;
  viewer.stop();
  stop(*activator);
  return waited;
}

// The desktops' servers started at once, each by its socket at its viewer's
// connection, fed by the multicast stream or through one relay on the
// switch's own host; a camera's stream of detail at 3 Mbit/s.
AtOnceRow startedAtOnce(int desktops, double interval, bool viaRelay, int tag,
                        const Settings& settings) {
  AtOnceRow row;
  row.design = viaRelay ? kThroughRelay : kByMulticast;
  row.desktops = desktops;
  row.interval = interval;
  Bridge bridge(tag);
  bridge.route(kGroup);
  SenderPictures pictures;
  pictures.keyframeEvery = interval;
  pictures.busy = true;
  pictures.bitRate = "3M";
  LiveSender sender(Transport::kMulticast, 30, bridge.address(), pictures);
  std::unique_ptr<RelayProcess> relay;
  // The servers read the sender's stream directly unless a relay takes its place below.
  std::string url = sender.url();
  if (viaRelay) {
    relay = std::make_unique<RelayProcess>(
        sender.url(), std::vector<std::string>{"--bind", bridge.address(), "--quiet"});
    // A relay without a port did not start. The message about keyframes is waited for too, so that
    // no desktop is timed against a relay that is still getting to know its source.
    if (relay->port() == 0 ||
        !relay->process().waitForErr("source has a keyframe every", seconds(60))) {
      row.problem = "the relay did not come live: " + relay->process().err();
      return row;
    }
    url = relay->url(bridge.address());
  }
  std::vector<std::unique_ptr<OtherHost>> hosts;
  std::vector<std::unique_ptr<Process>> activators;
  for (int i = 0; i < desktops; ++i) {
    hosts.push_back(std::make_unique<OtherHost>(tag * 100 + i, bridge, i));
    activators.push_back(hosts.back()->start(
        "/usr/bin/systemd-socket-activate",
        {"-l", "127.0.0.1:2769", "--", serverBinary(settings), "--quiet", "--source", url}));
  }
  // All the sockets must be listening before the first viewer connects, or a connection could be
  // refused.
  for (auto& activator : activators) {
    if (!activator->waitForErr("Listening on", seconds(30))) {
      row.problem = "a desktop's socket did not listen: " + activator->err();
      return row;
    }
  }
  pause(interval / 2);  // into a group of pictures
  // Read before the first connection, so that the relay's cost of starting the desktops is
  // included.
  const double relayCpu0 = relay ? cpuSeconds(relay->process().pid()) : 0;
  const auto start = Clock::now();
  std::vector<std::unique_ptr<Reader>> viewers;
  viewers.reserve(hosts.size());
  for (auto& host : hosts) {
    viewers.push_back(
        std::make_unique<Reader>(Connected{host->connect("127.0.0.1", 2769)}, quickPace()));
  }
  // A server that reads the multicast may have to wait for the next keyframe, so the limit grows
  // with the interval: 70 s for a keyframe every 10 s.
  const bool all = pollUntil(
      [&] {
        return std::all_of(viewers.begin(), viewers.end(),
                           [](const auto& viewer) { return taken(*viewer) > 0; });
      },
      seconds(static_cast<int>(interval) + 60));
  std::vector<double> firsts;
  for (const auto& viewer : viewers) {
    const auto arrivals = viewer->arrivals();
    // A viewer without a picture adds no time; the case is then reported as a problem below, and
    // not by the figures of the desktops that did get one.
    if (!arrivals.empty()) {
      firsts.push_back(std::chrono::duration<double>(arrivals.front() - start).count());
    }
  }
  if (!all || firsts.empty()) {
    row.problem = "a desktop had no picture";
  } else {
    row.p50 = percentile(firsts, 0.5);
    row.slowest = *std::max_element(firsts.begin(), firsts.end());
  }
  if (relay) {
    // The relay goes on feeding the viewers for the measuring time. The divisor runs from the
    // first connection: 0.6 s of CPU over 2 s of starting and 10 s of watching is 0.05 cores.
    pause(settings.measure);
    row.relayCores = (cpuSeconds(relay->process().pid()) - relayCpu0) /
                     std::chrono::duration<double>(Clock::now() - start).count();
  }
  for (auto& viewer : viewers) {
    viewer->stop();
  }
  for (auto& activator : activators) {
    stop(*activator);
  }
  return row;
}

}  // namespace

ScaleFigures measureSiteScale(const Settings& settings) {
  ScaleFigures figures;
  // A text here says why network namespaces cannot be had; the figures then carry it and hold no
  // rows.
  const std::string why = OtherHost::unavailable();
  if (!why.empty()) {
    figures.problem = why;
    return figures;
  }
  if (findProgram("systemd-socket-activate").empty() || findProgram("ffmpeg").empty()) {
    figures.problem = "systemd-socket-activate (systemd) and ffmpeg are needed";
    return figures;
  }
  // The tag moves on even past cases that --cases leaves out, so a case has the same tag whatever
  // else is chosen. The two designs use 70 to 73, the picture sizes 74 and 75, the starts at once
  // 76 to 83, and the idle server's bridge 84.
  int tag = 70;
  const auto chosen = [&](const std::string& name) { return caseChosen(settings, name); };
  for (const int desktops : {10, 30}) {
    const std::string count = ", " + std::to_string(desktops) + " desktops";
    // The name is put together from the same parts that the row shows, such as "each desktop its
    // own server, 960x540, numbered, 10 desktops".
    if (chosen(kPerDesktop + std::string(", 960x540, numbered") + count)) {
      figures.rows.push_back(perDesktop(desktops, "", tag, settings));
    }
    if (chosen(kRawFromOne + std::string(", 960x540, numbered") + count)) {
      figures.rows.push_back(rawFromOneServer(desktops, tag + 1, settings));
    }
    tag += 2;
  }
  for (const char* size : {"960x540", "1920x1080"}) {
    if (chosen(kPerDesktop + std::string(", ") + size + ", testsrc2, 10 desktops")) {
      figures.rows.push_back(perDesktop(10, size, tag, settings));
    }
    ++tag;
  }
  // Desktops that all start at once: 20, and the 60 of a site's building.
  figures.watchS = settings.measure;
  // Two numbers of desktops, two intervals and two ways to the stream make eight cases, with
  // multicast and relay next to each other for the same load.
  for (const int desktops : {20, 60}) {
    for (const double interval : {1.0, 10.0}) {
      for (const bool viaRelay : {false, true}) {
        if (chosen(atOnceName(desktops, interval, viaRelay))) {
          figures.atOnce.push_back(startedAtOnce(desktops, interval, viaRelay, tag, settings));
        }
        ++tag;
      }
    }
  }
  // Leaving here keeps firstFrames empty, which scaleSection takes as the sign to end before the
  // text on the idle server.
  if (!chosen(kIdleAndFirstFrames)) {
    return figures;
  }

  // One desktop's server, always on, with nobody watching.
  {
    // The tag is already one higher when the host's number is made from it below, giving 8500,
    // which no earlier case used.
    Bridge bridge(tag++);
    bridge.route(kGroup);
    LiveSender sender(Transport::kMulticast, 30, bridge.address());
    OtherHost desktop(tag * 100, bridge, 0);
    auto idle = desktop.start(serverBinary(settings), {"--source", sender.url(), "--quiet"});
    if (idle->waitForErr("listening on", seconds(30))) {
      pause(settings.warmup);
      const double cpu0 = cpuSeconds(idle->pid());
      pause(settings.measure);
      // No viewer connects to this server, so the CPU is that of reading and decoding alone: 0.8 s
      // in 10 s is 0.08 of a core.
      figures.idleAlwaysOnCores = (cpuSeconds(idle->pid()) - cpu0) / settings.measure;
    }
    // The server must be gone before the multicast case below, whose activator listens on port
    // 2769 in the same host.
    stop(*idle);

    // The first frame for a viewer that starts its server: the pattern, the
    // multicast stream on this bridge, an RTSP camera.
    const std::vector<std::string> server{serverBinary(settings), "--quiet"};
    auto with = [&](const std::string& source) {
      std::vector<std::string> command = server;
      command.insert(command.end(), {"--source", source});
      return command;
    };
    // The pattern needs no network of its own, so it runs without a host and takes a free port, as
    // this process's loopback may have others in use.
    figures.firstFrames.push_back(
        {"pattern", firstFrame(with("pattern"), nullptr, freePort(true))});
    figures.firstFrames.push_back({"multicast H.264 (960x540, a keyframe a second)",
                                   firstFrame(with(sender.url()), &desktop, 2769)});
  }
  {
    // The camera is read in this process's own network, so it needs neither the bridge nor the
    // desktop, which are gone by now.
    LiveSender camera(Transport::kRtsp);
    figures.firstFrames.push_back(
        {"RTSP H.264 camera (960x540, a keyframe a second)",
         firstFrame({serverBinary(settings), "--quiet", "--source", camera.url()}, nullptr,
                    freePort(true))});
  }
  return figures;
}

std::string scaleSection(const ScaleFigures& figures) {
  std::string text =
      "\n## A site's two designs\n\nOn a bridge of network namespaces (a switch; each host a "
      "namespace of its own), fed by one multicast H.264 stream at 30 frames/s. *Each desktop its "
      "own server*: a frame server and a viewer on each desktop's loopback. *One server*: one "
      "frame server for all, on a 1 Gbit link, sending raw frames to a viewer on each desktop. "
      "CPU is the frame servers' (the encoder and the viewers are not counted); the switch's "
      "bytes are what it sent out to the hosts; a frame's age runs from the sender's frame to the "
      "viewer's socket. The numbered stream is the tests' flat picture with each frame's number "
      "in it, so that each frame's age is known; it compresses to little. testsrc2 is ffmpeg's "
      "busy test picture, which costs about what a camera's does to send and to decode.\n\n";
  // The introduction stays, followed by the reason in place of the tables.
  if (!figures.problem.empty()) {
    return text + "Not measured: " + figures.problem + "\n";
  }
  text += tableHeading({"design", "stream", "desktops", "CPU, cores", "CPU per desktop, cores",
                        "switch out, MB/s", "per desktop, Mbit/s", "slowest viewer, frames/s",
                        "age p50 ms", "p99 ms"});
  for (const ScaleRow& row : figures.rows) {
    // The table has ten columns: the problem stands in the fourth, where the CPU would be, and the
    // six after it are filled as empty cells.
    if (!row.problem.empty()) {
      // The row's other cells stay empty.
      text += tableRow({row.design, row.stream, std::to_string(row.desktops), row.problem},
                       " | | | | | |");
      continue;
    }
    // Megabytes become megabits by the factor 8: 4.5 MB/s out of the switch for 10 desktops is 3.6
    // Mbit/s for each. Ages that are not above 0 were not measured and show as a dash.
    text +=
        tableRow({row.design, row.stream, std::to_string(row.desktops), fixed(row.cores),
                  fixed(row.cores / row.desktops, 3), fixed(row.bridgeMBs, 1),
                  fixed(row.bridgeMBs * 8 / row.desktops, 1), fixed(row.slowestFps, 1),
                  row.p50 > 0 ? fixed(row.p50, 0) : "-", row.p99 > 0 ? fixed(row.p99, 0) : "-"});
  }
  text +=
      "\nDesktops whose servers all start at once, each on demand (a socket from systemd) at "
      "its viewer's connection, half way into a group of pictures: a camera's stream of detail "
      "at 3 Mbit/s, read by multicast, or through one frame-relay on the switch's host, which "
      "starts each server at the latest keyframe. The seconds from the connection to the "
      "first picture, and the relay's CPU over the starts and " +
      fixed(figures.watchS, 0) +
      " s of watching:\n\n"
      "| design | desktops | a keyframe every | first picture p50, s | slowest, s | relay CPU, "
      "cores |\n|---|---|---|---|---|---|\n";
  for (const AtOnceRow& row : figures.atOnce) {
    // Six columns: a problem takes the place of the median and leaves the last two empty. A
    // negative relayCores shows as a dash.
    text += "| " + row.design + " | " + std::to_string(row.desktops) + " | " +
            fixed(row.interval, 0) + " s | " +
            (row.problem.empty() ? fixed(row.p50) + " | " + fixed(row.slowest) + " | " +
                                       (row.relayCores >= 0 ? fixed(row.relayCores, 3) : "-")
                                 : row.problem + " | | ") +
            " |\n";
  }
  if (figures.firstFrames.empty()) {
    return text;  // left out by --cases
  }
  text += "\nOne desktop's server with nobody watching: always on, " +
          fixed(figures.idleAlwaysOnCores, 3) +
          " of a core, reading and decoding its stream all day; on demand "
          "(frame-server.socket with --idle-exit), none: no process runs.\n\n"
          "The first frame for a viewer whose connection starts the server (a socket from "
          "systemd, as frame-server.socket gives it):\n\n" +
          tableHeading({"source", "first frame, s"});
  for (const auto& first : figures.firstFrames) {
    // firstFrame gives -1 where no time could be taken, so any negative value is written as words.
    text += tableRow({first.source,
                      first.seconds >= 0 ? fixed(first.seconds) : std::string("none within 60 s")});
  }
  return text;
}
