/*
 * Runs a frame-server binary under a set load and reads its costs from outside the process.
 * serveViewers takes CPU time and context switches before and after one interval, then has strace
 * count the sends over a second one, so that tracing does not weigh on the first figures. flood
 * times a new viewer's first frame while another host holds silent connections. measureServing
 * does both for each binary, and servingSection only formats the rows it gathered.
 */
#include "serving_costs.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "measure.h"
#include "support/frames.h"
#include "support/netns.h"
#include "support/reader.h"
#include "support/server_process.h"

namespace {

// Context switches of every thread of the process.
double switches(pid_t pid) {
  double total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  // A process that is gone has no such directory and counts as 0.
  if (dir == nullptr) {
    return 0;
  }
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    // A thread can end after readdir has named it; its file then does not open, getline gives no
    // line and nothing is added.
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      // The kernel writes one line for voluntary and one for nonvoluntary switches, and both names
      // hold this text: 120 and 30 add 150.
      if (line.find("ctxt_switches:") != std::string::npos) {
        total += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  closedir(dir);
  return total;
}

// Room for at least 8 viewers is given even where fewer come. Port 0 leaves the choice to the
// system, so callers ask listeningPort and treat a value of 0 or less as a failed start.
std::unique_ptr<Process> startServing(const std::string& binary, int viewers,
                                      const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"--port",
                                "0",
                                "--fps",
                                "30",
                                "--quiet",
                                "--max-viewers",
                                std::to_string(std::max(viewers, 8))};
  args.insert(args.end(), extra.begin(), extra.end());
  auto server = std::make_unique<Process>(binary, args);
  server->waitForErr("listening on", std::chrono::seconds(30));
  return server;
}

// The sends of the process over seconds, counted by strace (which slows it:
// a run of its own).
double sendsOver(pid_t pid, double seconds) {
  // Without strace the result is 0, the same as for a process that sent nothing.
  const std::string strace = findProgram("strace");
  if (strace.empty()) {
    return 0;
  }
  const std::string log = temporaryFile("strace");
  // With -c strace writes one summary at its end instead of a line per call, and -f follows the
  // server's threads.
  Process trace(strace, {"-f", "-c", "-e", "trace=sendto,sendmsg,write", "-o", log, "-p",
                         std::to_string(pid)});
  pause(seconds);
  // The interrupt makes strace detach and write the summary, so the log may be read only after the
  // wait for its exit.
  trace.signal(SIGINT);
  trace.waitForExit(std::chrono::seconds(10));
  double calls = 0;
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) {
      words.push_back(word);
    }
    // A summary line holds the share of time, seconds, microseconds a call, calls, errors where
    // there were some, and the name. The calls are therefore the fourth word with or without
    // errors: "60.00 0.001200 4 300 sendto" adds 300. The heading and the total end in other words
    // and are passed over.
    if (words.size() >= 5 && (words.back() == "sendto" || words.back() == "sendmsg")) {
      calls += std::stod(words[3]);
    }
  }
  unlink(log.c_str());
  return calls;
}

ServingRow serveViewers(const std::string& name, const std::string& binary, int viewers,
                        double seconds) {
  ServingRow row;
  row.server = name;
  row.viewers = viewers;
  auto server = startServing(binary, viewers);
  const int port = listeningPort(*server);
  if (port <= 0) {
    return row;
  }
  std::vector<std::unique_ptr<Reader>> readers;
  readers.reserve(static_cast<std::size_t>(viewers));
  ReaderPace pace;
  pace.hashes = false;
  for (int i = 0; i < viewers; ++i) {
    readers.push_back(std::make_unique<Reader>(port, pace));
  }
  // Counting begins only once the viewers have been waited for, so that connecting and the
  // server's start stay out of the figures.
  for (const auto& reader : readers) {
    waitForFrames(*reader, 10);
  }
  std::vector<std::size_t> before;
  before.reserve(readers.size());
  for (const auto& reader : readers) {
    before.push_back(reader->count());
  }
  const double cpu0 = cpuSeconds(server->pid());
  const double switches0 = switches(server->pid());
  pause(seconds);
  const double cpu = cpuSeconds(server->pid()) - cpu0;
  const double switched = switches(server->pid()) - switches0;
  double frames = 0;
  // Starts above any real rate, so that the first viewer's rate replaces it.
  row.slowestFps = 1e9;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    const auto taken = static_cast<double>(readers[i]->count() - before[i]);
    frames += taken;
    row.slowestFps = std::min(row.slowestFps, taken / seconds);
  }
  const double sends = sendsOver(server->pid(), seconds / 2);
  // The counts still run from before, so the frames of the first interval are taken off: a reader
  // at 100 before, 400 after the first interval and 560 after the trace gives 460 - 300 = 160.
  double tracedFrames = 0;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    tracedFrames += static_cast<double>(readers[i]->count() - before[i]);
  }
  tracedFrames -= frames;
  if (frames > 0) {
    // Frames are summed over the viewers: 8 viewers at 30 frames/s for 10 s take 2400, and 0.6 s
    // of CPU over them is 0.25 ms a frame.
    row.msPerFrame = cpu * 1000 / frames;
    row.switchesPerFrame = switched / frames;
  }
  row.sendsPerFrame = tracedFrames > 0 ? sends / tracedFrames : 0;
  readers.clear();
  stop(*server);
  return row;
}

FloodRow flood(const std::string& name, const std::string& binary) {
  FloodRow row;
  row.server = name;
  // The silent connections are descriptors of this process, 2000 at once, so the soft limit is
  // raised as far as the hard one allows.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  OtherHost attacker(7);
  // The other host cannot reach this one's loopback, so the server has to listen on its other
  // addresses too.
  auto server = startServing(binary, 8, {"--bind", "0.0.0.0"});
  const int port = listeningPort(*server);
  if (port <= 0) {
    row.problem = "the server did not start";
    return row;
  }
  // Connected from a thread: against a full listen queue the connects wait.
  std::vector<int> silent;
  std::thread connecting(
      [&] { silent = attacker.connectMany(attacker.hostAddress(), port, 2000); });
  pause(1);
  const auto start = Clock::now();
  Reader viewer(port);
  row.firstFrameS = -1;
  if (pollUntil([&] { return viewer.count() > 0; }, std::chrono::seconds(90))) {
    // Uses the time stamped on the frame, not the moment at which the poll noticed it. Where no
    // frame came in 90 s, the -1 stays.
    row.firstFrameS = std::chrono::duration<double>(viewer.seen().front().at - start).count();
  }
  viewer.stop();
  // The server goes before the join, so that connects still waiting for it can end. silent is
  // filled by that thread and may be read only after the join.
  stop(*server);
  connecting.join();
  for (const int fd : silent) {
    if (fd >= 0) {
      close(fd);
    }
  }
  return row;
}

}  // namespace

Serving measureServing(const Settings& settings) {
  Serving serving;
  std::vector<std::pair<std::string, std::string>> servers{
      {"this build", settings.binaries + "/tools/frame-server/frame-server"}};
  if (!settings.serverBefore.empty()) {
    servers.emplace_back("before", settings.serverBefore);
  }
  // The builds take turns within each viewer count, so their rows stand next to each other in the
  // table.
  const double each = std::max(4.0, settings.measure);
  for (const int viewers : {1, 8, 64}) {
    for (const auto& [name, binary] : servers) {
      serving.rows.push_back(serveViewers(name, binary, viewers, each));
    }
  }
  // An empty text means that another host can be made; otherwise the reason becomes the problem of
  // each flood row.
  const std::string why = OtherHost::unavailable();
  for (const auto& [name, binary] : servers) {
    if (why.empty()) {
      serving.floods.push_back(flood(name, binary));
    } else {
      FloodRow row;
      row.server = name;
      row.problem = why;
      serving.floods.push_back(row);
    }
  }
  return serving;
}

std::string servingSection(const Serving& serving) {
  std::string md =
      "\n## What serving costs\n\nThe test pattern at 30 frames/s to N loopback viewers that "
      "take every frame: the server's CPU, context switches (all its threads) and sends per "
      "frame sent, the sends counted by strace in a run of their own.\n\n" +
      tableHeading({"server", "viewers", "slowest frames/s", "CPU ms/frame", "switches/frame",
                    "sends/frame"});
  for (const ServingRow& row : serving.rows) {
    md +=
        tableRow({row.server, std::to_string(row.viewers), fixed(row.slowestFps, 1),
                  fixed(row.msPerFrame), fixed(row.switchesPerFrame), fixed(row.sendsPerFrame, 1)});
  }
  md +=
      "\nA new viewer's wait for its first frame, coming 1 s after another host opened 2000 "
      "connections that send nothing (default options, the server on 0.0.0.0).\n\n" +
      tableHeading({"server", "first frame after, s"});
  for (const FloodRow& row : serving.floods) {
    md += tableRow({row.server, !row.problem.empty()  ? row.problem
                                : row.firstFrameS < 0 ? "none in 90 s"
                                                      : fixed(row.firstFrameS)});
  }
  return md;
}
