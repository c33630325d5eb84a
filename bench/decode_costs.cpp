/*
 * Encodes one clip for each picture size, loops them to multicast groups of their own, and
 * measures what CPU different readers spend on taking the streams in. measureDecodeCosts isolates
 * the network, splits the processors between readers and senders, starts the senders, then gives
 * the readers turns through measureReader. That starts one reader and hands measureRunning a
 * Running, whose callbacks tell the frames so far, so one way of sampling serves programs that
 * report in different ways. The rounds are reduced by median into DecodeCosts, where a reader's
 * index in readers is also its index in a row's cells; decodeCostsSection relies on that order.
 */
#include "decode_costs.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "measure.h"
#include "stream_readers.h"
#include "support/live_sender.h"
#include "support/reader.h"
#include "support/server_process.h"

using std::chrono::seconds;

namespace {

// Every reader runs on this many processors, the same ones.
constexpr std::size_t kProcessors = 4;
// The turns each reader takes at least; --rounds asks for more.
constexpr int kLeastRounds = 3;
// The length of the clip that each stream loops.
constexpr const char* kClipSeconds = "10";

// The size goes unchanged into ffmpeg's picture source, the clip's file name and the table, so it
// must keep the form WIDTHxHEIGHT.
struct StreamKind {
  const char* size;
  const char* bitrate;  // as cameras of that size send
};
// The report's introduction states 3, 8 and 20 Mbit/s as fixed text, so a change of these rates
// has to be made there too.
const std::vector<StreamKind> kStreams{
    {"960x540", "3M"}, {"1920x1080", "8M"}, {"3840x2160", "20M"}};

// kServer and kServerBefore go through the same code and differ in the binary started; the second
// takes part when settings.serverBefore is given.
enum class Kind { kServer, kServerBefore, kBareDecode, kFfmpegToBgr, kGstreamerToBgr };

// The last processors that this process may run on: the benchmark's own
// threads and the senders run on the others.
std::vector<int> lastProcessors(std::size_t count, std::vector<int>& others) {
  cpu_set_t set;
  // Cleared first, so that if the call below fails the list of processors comes out empty rather
  // than arbitrary.
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> all;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      all.push_back(cpu);
    }
  }
  // With processors 0 to 11 allowed and a count of 4, first is 8: the senders get 0 to 7 and the
  // readers 8 to 11. With 4 or fewer allowed, first is 0, the readers get them all and others is
  // left empty.
  const std::size_t first = all.size() > count ? all.size() - count : 0;
  others.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(first));
  return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
}

std::string listed(const std::vector<int>& processors) {
  std::string text;
  for (const int cpu : processors) {
    text += (text.empty() ? "" : ",") + std::to_string(cpu);
  }
  return text;
}

// Runs in a child before its program starts: it and every thread it makes
// run on these processors alone.
std::function<void()> pinnedTo(const std::vector<int>& processors) {
  // The list is captured by copy, so the function stays valid after the caller's vector is gone.
  return [processors] {
    // An empty list means no pinning: an empty set would be refused by the kernel, and the child
    // keeps the processors it inherited.
    if (processors.empty()) {
      return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : processors) {
      CPU_SET(cpu, &set);
    }
    // Process 0 is the caller, here the child; the setting survives exec and is inherited by the
    // threads it makes later.
    sched_setaffinity(0, sizeof set, &set);
  };
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  // Just the first field is read, the average over one minute. It stays text because it goes
  // straight into the report.
  std::string one;
  in >> one;
  return one;
}

// What each thread of a process has run, in clock ticks.
std::map<std::string, long long> threadTicks(pid_t pid) {
  // Keyed by thread id, so that measureRunning can match a thread between two snapshots.
  std::map<std::string, long long> ticks;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(folder.c_str());
  if (tasks == nullptr) {
    return ticks;
  }
  std::vector<std::string> tids;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') {
      tids.emplace_back(entry->d_name);
    }
  }
  closedir(tasks);
  for (const std::string& tid : tids) {
    std::ifstream stat(folder + "/" + tid + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold spaces or a parenthesis, so the fields are counted
    // from the last one. A thread that ended since the listing gives an empty text and is skipped.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> field;
    for (std::string one; fields >> one;) {
      field.push_back(one);
    }
    // The split starts at the state, which is the line's third field, so index 11 is the 14th
    // field and index 12 the 15th.
    if (field.size() > 12) {  // utime and stime, as in cpuSeconds
      ticks[tid] = std::stoll(field[11]) + std::stoll(field[12]);
    }
  }
  return ticks;
}

// A clip of a busy picture of the stream's size with noise, as a camera's,
// made once for the run; empty if ffmpeg could not make it.
std::string makeClip(const std::string& folder, const StreamKind& kind) {
  const std::string path = folder + "/" + kind.size + ".ts";
  const std::string rate = kind.bitrate;
  // The clip is encoded at low priority. At 30 frames/s, -g 30 with scenecut=0 puts a keyframe at
  // each full second and nowhere else, so ten seconds hold 300 pictures and 10 keyframes.
  // sliced-threads=0 undoes the slicing that zerolatency turns on, which keeps one slice a
  // picture.
  Process ffmpeg("/usr/bin/nice",
                 {"/usr/bin/ffmpeg",
                  "-hide_banner",
                  "-loglevel",
                  "error",
                  "-y",
                  "-f",
                  "lavfi",
                  "-i",
                  std::string("testsrc2=size=") + kind.size + ":rate=30,noise=alls=12:allf=t",
                  "-t",
                  kClipSeconds,
                  "-c:v",
                  "libx264",
                  "-preset",
                  "veryfast",
                  "-tune",
                  "zerolatency",
                  "-profile:v",
                  "high",
                  "-x264-params",
                  "sliced-threads=0:scenecut=0",
                  "-g",
                  "30",
                  "-keyint_min",
                  "30",
                  "-b:v",
                  rate,
                  "-maxrate",
                  rate,
                  "-bufsize",
                  rate,
                  "-pix_fmt",
                  "yuv420p",
                  "-f",
                  "mpegts",
                  path});
  const auto status = ffmpeg.waitForExit(seconds(600));
  // Both a run that did not end within 600 seconds and a nonzero exit count as failure; the caller
  // then gives up the whole measurement.
  return status && *status == 0 ? path : std::string();
}

// The clip again and again at its own rate, to a multicast group.
std::unique_ptr<Process> sendLooped(const std::string& clip, const std::string& url,
                                    const std::vector<int>& processors) {
  // -re paces the sending to the clip's own timing and -c copy avoids encoding again, so a sender
  // takes little CPU beside the readers. A packet size of 1316 is seven transport stream packets
  // of 188 bytes, which fits one Ethernet frame.
  return std::make_unique<Process>(
      "/usr/bin/ffmpeg",
      std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
                               "-i", clip, "-c", "copy", "-f", "mpegts",
                               url + "?pkt_size=1316&localaddr=127.0.0.1&ttl=1"},
      std::vector<std::string>{}, "/dev/null", pinnedTo(processors));
}

// What a reader under measure gives: its process, and its frames so far.
struct Running {
  pid_t pid = 0;
  std::function<std::size_t()> frames;
  std::function<long long()> damaged;  // empty where it does not say
};

// Samples one reader twice, around a pause of settings.measure, and works with the differences, so
// what it spent on starting and warming up does not count.
DecodeCosts::Cell measureRunning(const Running& running, const Settings& settings) {
  DecodeCosts::Cell cell;
  // A reader without a picture after 30 seconds yields the default cell, zeros and -1, which still
  // enters the median as that round's result.
  if (!pollUntil([&] { return running.frames() > 0; }, seconds(30))) {
    return cell;
  }
  pause(settings.warmup);
  const double cpu0 = cpuSeconds(running.pid);
  const auto ticks0 = threadTicks(running.pid);
  const std::size_t frames0 = running.frames();
  const auto t0 = Clock::now();
  pause(settings.measure);
  const double cpu1 = cpuSeconds(running.pid);
  const auto ticks1 = threadTicks(running.pid);
  const std::size_t frames1 = running.frames();
  // The time really passed is used, not the length asked for, since the pause and the readings of
  // /proc may take longer.
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto frames = static_cast<double>(frames1 - frames0);
  cell.fps = frames / wall;
  // For example, 1.5 s of CPU over 300 frames is 5 ms a frame. Without frames the figure is 0,
  // which the table shows as a dash.
  cell.msPerFrame = frames > 0 ? (cpu1 - cpu0) * 1000 / frames : 0;
  for (const auto& [tid, ticks] : ticks1) {
    // A thread that started within the window has no earlier reading, so all its ticks count.
    const auto before = ticks0.find(tid);
    const long long ran = ticks - (before == ticks0.end() ? 0 : before->second);
    // Ticks become seconds and then a share of the window: at 100 ticks a second, 500 ticks in 10
    // s are 0.5 of a core.
    cell.busiest = std::max(
        cell.busiest, static_cast<double>(ran) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall);
  }
  // Read once at the end, with no starting value taken off, unlike the frames.
  if (running.damaged) {
    cell.damaged = running.damaged();
  }
  return cell;
}

// The last "frame=N" of ffmpeg's -progress lines.
std::size_t lastProgressFrame(const std::string& out) {
  // The output holds every progress block so far, so the search runs from the end: after
  // "frame=58" and later "frame=61" the result is 61. Before the first block it is 0, which keeps
  // measureRunning waiting.
  const auto at = out.rfind("frame=");
  return at == std::string::npos ? 0 : std::stoul(out.substr(at + 6));
}

// The URL as ffmpeg reads it: room for a big picture's burst of datagrams,
// as the server asks for.
std::string roomy(const std::string& url) {
  // The receive buffer is 4 MiB, and with overrun_nonfatal a full buffer loses data instead of
  // ending ffmpeg's reading.
  return url + "?buffer_size=4194304&overrun_nonfatal=1";
}

// The pipeline writes raw pictures to standard output, where RawOutput counts them; sync=false
// passes them on as they are decoded instead of holding them to the clock.
std::vector<std::string> gstreamerToBgr(const std::string& url) {
  const std::string group = url.substr(6, url.rfind(':') - 6);  // udp://GROUP:PORT
  return {"-q",
          "udpsrc",
          "address=" + group,
          "port=" + url.substr(url.rfind(':') + 1),
          "buffer-size=4194304",
          "!",
          "tsdemux",
          "!",
          "h264parse",
          "!",
          "avdec_h264",
          "!",
          "videoscale",
          "!",
          "video/x-raw,width=960,height=540",
          "!",
          "videoconvert",
          "!",
          "video/x-raw,format=BGR",
          "!",
          "fdsink",
          "fd=1",
          "sync=false"};
}

DecodeCosts::Cell measureReader(Kind kind, const std::string& url, const Settings& settings,
                                const std::vector<int>& processors) {
  const auto pin = pinnedTo(processors);
  // In each case the reader is a local object that the callbacks refer to; measureRunning returns
  // before it is destroyed, so they must not be kept any longer than that.
  switch (kind) {
    case Kind::kServer:
    case Kind::kServerBefore: {
      // The status output is switched on, once a second, because the damaged pictures are read
      // from what the server writes to its error output.
      ServerProcess server({"--source", url, "--status-every", "1"}, ServerProcess::Status::kShown,
                           kind == Kind::kServerBefore ? settings.serverBefore : std::string(),
                           "/dev/null", pin);
      // Made after the server, whose port it needs, and so destroyed before it. The frames counted
      // are those that arrive here, not those the server decodes.
      Reader viewer(server.port(), quickPace());
      return measureRunning({server.process().pid(), [&] { return viewer.arrivals().size(); },
                             [&] { return damagedIn(server.process().err()); }},
                            settings);
    }
    case Kind::kBareDecode: {
      // The pictures go to the null muxer, so the progress lines are the one source of the count;
      // a period of 0.1 s keeps it at most a few pictures behind.
      Process ffmpeg("/usr/bin/ffmpeg",
                     {"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1",
                      "-stats_period", "0.1", "-probesize", "500000", "-analyzeduration", "500000",
                      "-i", roomy(url), "-an", "-f", "null", "-"},
                     {}, "/dev/null", pin);
      return measureRunning({ffmpeg.pid(), [&] { return lastProgressFrame(ffmpeg.out()); }, {}},
                            settings);
    }
    case Kind::kFfmpegToBgr: {
      // Passthrough neither repeats nor drops pictures to hold a rate, so the count follows what
      // was decoded. A picture is 960 x 540 x 3 bytes, or 1,555,200.
      RawOutput ffmpeg(
          "/usr/bin/ffmpeg",
          {"-hide_banner", "-loglevel",   "error",    "-probesize", "500000", "-analyzeduration",
           "500000",       "-i",          roomy(url), "-an",        "-s",     "960x540",
           "-sws_flags",   "area",        "-pix_fmt", "bgr24",      "-f",     "rawvideo",
           "-fps_mode",    "passthrough", "pipe:1"},
          pin);
      return measureRunning({ffmpeg.pid(), [&] { return ffmpeg.count(); }, {}}, settings);
    }
    case Kind::kGstreamerToBgr: {
      RawOutput gst(findProgram("gst-launch-1.0"), gstreamerToBgr(url), pin);
      return measureRunning({gst.pid(), [&] { return gst.count(); }, {}}, settings);
    }
  }
  return {};
}

// The readers, in the order of their turns, and their names.
std::vector<Kind> readersToMeasure(const Settings& settings, std::vector<std::string>& names) {
  // kinds and names must grow in step: the same index picks the reader here, its heading and its
  // cell. The server stays first, since decodeCostsSection takes the front cell as the server's.
  std::vector<Kind> kinds{Kind::kServer};
  names = {"frame-server"};
  if (!settings.serverBefore.empty()) {
    kinds.push_back(Kind::kServerBefore);
    names.emplace_back("frame-server before");
  }
  kinds.insert(kinds.end(), {Kind::kBareDecode, Kind::kFfmpegToBgr});
  names.insert(names.end(), {"ffmpeg decoding alone", "ffmpeg to 960x540 BGR"});
  // GStreamer takes part where its launcher is found; without it the table has one column fewer.
  if (!findProgram("gst-launch-1.0").empty()) {
    kinds.push_back(Kind::kGstreamerToBgr);
    names.emplace_back("GStreamer to 960x540 BGR");
  }
  return kinds;
}

DecodeCosts::Cell median(const std::vector<DecodeCosts::Cell>& turns) {
  // Takes a pointer to a member, so one function serves the double fields and the integer count.
  // Each field gets its own median, so the resulting cell need not match any single round.
  auto of = [&](auto field) {
    std::vector<double> values;
    values.reserve(turns.size());
    for (const DecodeCosts::Cell& turn : turns) {
      values.push_back(static_cast<double>(turn.*field));
    }
    return percentile(values, 0.5);
  };
  DecodeCosts::Cell cell;
  cell.msPerFrame = of(&DecodeCosts::Cell::msPerFrame);
  cell.fps = of(&DecodeCosts::Cell::fps);
  cell.busiest = of(&DecodeCosts::Cell::busiest);
  // Readers that do not report damage hold -1 in every round, and the median keeps it at -1.
  cell.damaged = static_cast<long long>(of(&DecodeCosts::Cell::damaged));
  return cell;
}

}  // namespace

DecodeCosts measureDecodeCosts(const Settings& settings) {
  DecodeCosts figures;
  // Comes before any sender or reader starts, so that they all run in the network set up here.
  figures.problem = isolateNetworkForMulticast();
  if (!figures.problem.empty()) {
    return figures;
  }
  std::vector<int> others;
  const std::vector<int> pinned = lastProcessors(kProcessors, others);
  figures.processors = listed(pinned);
  // A request for 1 round still gives 3, while a request for 5 gives 5.
  figures.rounds = std::max(kLeastRounds, settings.rounds);
  const std::vector<Kind> kinds = readersToMeasure(settings, figures.readers);
  const std::string folder = temporaryFolder("bench-decode");
  std::vector<std::string> urls;
  std::vector<std::unique_ptr<Process>> senders;
  for (std::size_t s = 0; s < kStreams.size(); ++s) {
    const std::string clip = makeClip(folder, kStreams[s]);
    if (clip.empty()) {
      figures.problem = "ffmpeg could not make the " + std::string(kStreams[s].size) + " clip";
      return figures;
    }
    // Each stream has its own group and port, so a reader receives just the stream under test
    // although all three are sent throughout.
    urls.push_back("udp://239.255.78." + std::to_string(s + 1) + ":" +
                   std::to_string(freePort(false)));
    senders.push_back(sendLooped(clip, urls.back(), others));
  }
  figures.load = loadAverage();
  // Indexed by stream, then reader, with one cell added each round.
  std::vector<std::vector<std::vector<DecodeCosts::Cell>>> turns(
      kStreams.size(), std::vector<std::vector<DecodeCosts::Cell>>(kinds.size()));
  // The rounds are the outer loop, so a slow change in the machine's load spreads over all the
  // readers instead of falling on one.
  for (int round = 0; round < figures.rounds; ++round) {
    for (std::size_t s = 0; s < kStreams.size(); ++s) {
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        std::cerr << "viewer-bench:   decode round " << round + 1 << ": " << kStreams[s].size
                  << ", " << figures.readers[k] << std::endl;
        turns[s][k].push_back(measureReader(kinds[k], urls[s], settings, pinned));
      }
    }
  }
  figures.load += " at the start, " + loadAverage() + " at the end";
  for (std::size_t s = 0; s < kStreams.size(); ++s) {
    DecodeCosts::Row row;
    row.stream = kStreams[s].size;
    for (const auto& each : turns[s]) {
      row.cells.push_back(median(each));
    }
    figures.rows.push_back(row);
  }
  // The senders go before the folder is deleted, because they loop the clips inside it.
  senders.clear();
  Process remove("/bin/rm", {"-rf", folder});
  remove.waitForExit(seconds(30));
  return figures;
}

namespace {

// A figure, or a dash where it is none.
std::string cellText(double value, int digits) {
  return value > 0 ? fixed(value, digits) : std::string("-");
}

std::string ratio(double over, double under) {
  // A reader without a figure gives a dash, which also avoids a division by zero.
  return over > 0 && under > 0 ? fixed(over / under, 2) : std::string("-");
}

// Each reader's frames a second, and its busiest thread's share of a core.
std::string eachReader(const DecodeCosts& figures) {
  std::string md =
      "\nEach reader's frames a second, and the share of a core of its busiest thread:\n\n"
      "| stream |";
  for (const std::string& reader : figures.readers) {
    md += " " + reader + " |";
  }
  md += "\n|---|";
  for (std::size_t i = 0; i < figures.readers.size(); ++i) {
    md += "---|";
  }
  md += "\n";
  for (const DecodeCosts::Row& row : figures.rows) {
    md += "| " + row.stream + " |";
    for (const DecodeCosts::Cell& cell : row.cells) {
      md += " " + fixed(cell.fps, 1) + " frames/s, " + fixed(cell.busiest, 2) + " |";
    }
    md += "\n";
  }
  return md;
}

}  // namespace

std::string decodeCostsSection(const DecodeCosts& figures) {
  std::string md =
      "\n## What decoding a camera's stream costs, by its size\n\n"
      "A multicast stream (MPEG-TS over UDP) of a busy test picture with noise, H.264 High "
      "from x264 (veryfast, zerolatency: one slice a picture, no B-frames), 30 frames/s, a "
      "keyframe a second; 3, 8 and 20 Mbit/s. Each reader in turn on the same processors (" +
      figures.processors + "), " + std::to_string(figures.rounds) +
      " rounds, medians: the frame server with one viewer taking every frame; ffmpeg decoding "
      "alone (`-f null`); ffmpeg to 960x540 BGR (`-s 960x540 -sws_flags area -pix_fmt bgr24`); "
      "GStreamer to 960x540 BGR (`udpsrc ! tsdemux ! h264parse ! avdec_h264 ! videoscale ! "
      "videoconvert`). CPU: the reader's process, all its threads. Busiest thread: the share "
      "of a core that its busiest thread took. Damaged: the pictures that the server's status "
      "counted. Beside ffmpeg decoding alone, the server converts each picture to BGR and sends "
      "it to its viewer, 1.5 MB a frame. Load average (1 min): " +
      figures.load + ".\n\n";
  // Set when the run stopped early; there are no rows then, so the reason takes the table's place.
  if (!figures.problem.empty()) {
    return md + figures.problem + "\n";
  }
  md += "| stream |";
  for (const std::string& reader : figures.readers) {
    md += " " + reader + " ms CPU/frame |";
  }
  md +=
      " server / decoding alone | server / ffmpeg to BGR | server frames/s | server's busiest "
      "thread | damaged |\n|---|";
  // The stream column's rule is written above; this adds one for each reader and five for the
  // columns after them. With 4 readers that makes 10 columns in all.
  for (std::size_t i = 0; i < figures.readers.size() + 5; ++i) {
    md += "---|";
  }
  md += "\n";
  // Finds a column by its name, which must equal the text in readersToMeasure exactly; a name not
  // found would give an index past the last cell.
  const auto at = [&](const std::string& name) {
    return static_cast<std::size_t>(
        std::find(figures.readers.begin(), figures.readers.end(), name) - figures.readers.begin());
  };
  const std::size_t alone = at("ffmpeg decoding alone");
  const std::size_t toBgr = at("ffmpeg to 960x540 BGR");
  for (const DecodeCosts::Row& row : figures.rows) {
    const DecodeCosts::Cell& server = row.cells.front();
    md += "| " + row.stream + " |";
    for (const DecodeCosts::Cell& cell : row.cells) {
      md += " " + cellText(cell.msPerFrame, 2) + " |";
    }
    md += " " + ratio(server.msPerFrame, row.cells[alone].msPerFrame) + " | " +
          ratio(server.msPerFrame, row.cells[toBgr].msPerFrame) + " | " + fixed(server.fps, 1) +
          " | " + fixed(server.busiest, 2) + " | " + std::to_string(server.damaged) + " |\n";
  }
  return md + eachReader(figures);
}
