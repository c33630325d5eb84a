/*
 * Fills a Settings from one table, which parseCommandLine and helpText both read, so an option
 * added there is parsed and shown in the help alike. The setters named in the rows check a value
 * and store it, and return an empty Problem, or else a message that names the flag. caseChosen is
 * used later, by the jobs, to test the name of a case against the stored texts.
 */
#include "settings.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace {

using Row = Option<Settings>;

// The names that --only accepts. Its default in the table spells out the same list, so a new job
// has to be added in both places.
const std::vector<std::string> kJobs{"viewers",   "server",   "serving", "live",
                                     "network",   "desktops", "scale",   "lossy",
                                     "keyframes", "decode",   "relay"};

// Clears the set first, so that a value replaces the earlier one instead of adding to it. An
// unknown name, or an empty one as in "server,,live", is refused, and a name given twice counts
// once.
Problem setJobs(Settings& settings, const std::string& value, const std::string& flag) {
  settings.jobs.clear();
  std::istringstream list(value);
  for (std::string job; std::getline(list, job, ',');) {
    if (std::find(kJobs.begin(), kJobs.end(), job) == kJobs.end()) {
      return "bad value '" + value + "' for " + flag + ": jobs among " + alternatives(kJobs) +
             " are needed, separated by commas";
    }
    settings.jobs.insert(job);
  }
  settings.viewers = settings.jobs.count("viewers") > 0;
  return {};
}

// Splits at the first equals sign, so "old=/opt/a=b" is the name "old" and the path "/opt/a=b".
// Unlike --only and --cases this adds to the list, since the option may be given again.
Problem setAlso(Settings& settings, const std::string& value, const std::string& flag) {
  const auto equals = value.find('=');
  // The test for npos must come first: npos + 1 wraps to 0, and access would then look at the
  // whole value as a path.
  if (equals == std::string::npos || equals == 0 || access(value.c_str() + equals + 1, X_OK) != 0) {
    return badValue(value, flag, "NAME=BINARY, an executable binary");
  }
  settings.also.emplace_back(value.substr(0, equals), value.substr(equals + 1));
  return {};
}

// The path is tried here, so a wrong one is refused while the options are read and not in the
// middle of a run.
Problem setServerBefore(Settings& settings, const std::string& value, const std::string& flag) {
  if (access(value.c_str(), X_OK) != 0) {
    return badValue(value, flag, "an executable frame-server");
  }
  settings.serverBefore = value;
  return {};
}

Problem setCases(Settings& settings, const std::string& value, const std::string& flag) {
  settings.cases.clear();
  std::istringstream list(value);
  for (std::string text; std::getline(list, text, ',');) {
    // An empty text is part of any name and would narrow nothing, so it is refused.
    if (text.empty()) {
      return badValue(value, flag, "texts of the cases' names, separated by commas");
    }
    settings.cases.push_back(text);
  }
  return {};
}

// Makes the setter for one field of type double, chosen by a pointer to member; the range is 0 to
// 3600.
Row::Set seconds(double Settings::*field) {
  return number(field, 0, 3600, "a number of seconds");
}

// The rows are built at the first call and kept for later ones. The row without a name only
// carries the closing text of the help.
const std::vector<Row>& table() {
  static const std::vector<Row> rows{
      {"binaries", "DIR", ".", text(&Settings::binaries),
       "the build to measure: DIR/video-client and DIR/tools/frame-server/frame-server"},
      {"markdown", "FILE", "results.md", text(&Settings::markdown),
       "the results as a Markdown table, also on standard output"},
      {"chart", "FILE", "results.png", text(&Settings::chart), "the viewers' results as a chart"},
      {"warmup", "S", "3", seconds(&Settings::warmup), "seconds of each run before it is measured"},
      {"measure", "S", "10", seconds(&Settings::measure), "seconds that each run is measured"},
      {"latency", "S", "10", seconds(&Settings::latency), "seconds of the latency marker's run"},
      {"only", "JOB,...",
       "viewers,server,serving,live,network,desktops,scale,lossy,keyframes,decode,relay", setJobs,
       "the jobs to run: viewers, server, serving, live, network, desktops, scale, lossy (live "
       "sources on a lossy path, a camera's return, big pictures), keyframes (the first picture "
       "of cameras whose keyframes are far apart, and through the relay), decode (what decoding "
       "a camera's stream costs by its size, beside ffmpeg and GStreamer), relay (a camera away "
       "and a client that never reads, through frame-relay); without viewers, the results go "
       "to standard "
       "output only",
       "all"},
      {"rounds", "N", "1", wholeNumber(&Settings::rounds, 1, 20),
       "the viewers take turns N times (the decode job's readers at least 3 times), and the "
       "medians are reported"},
      {"also", "NAME=BINARY", "", setAlso,
       "measures another build of video-client beside this one, as NAME; may be given again"},
      {"server-before", "BINARY", "", setServerBefore,
       "puts an earlier build's frame-server beside this one on the link and in what serving "
       "costs"},
      {"cases", "TEXT,...", "", setCases,
       "the keyframes and scale jobs run only their cases whose names, as their tables give "
       "them, hold every TEXT (as H.265,1920x1080,every~20~s or 60~desktops,relay)"},
      {"help", "", "", nullptr, "this text"},
      {"", "", "", nullptr,
       "The network, scale, lossy, keyframes and decode jobs and the flood of the serving job "
       "need root, for network namespaces."},
  };
  return rows;
}

}  // namespace

// With no texts all_of is true, so without --cases every case runs. The texts "60 desktops" and
// "relay" choose "60 desktops at once, through one frame-relay, a keyframe every 10 s" but not the
// same case by multicast.
bool caseChosen(const Settings& settings, const std::string& name) {
  return std::all_of(settings.cases.begin(), settings.cases.end(),
                     [&](const std::string& text) { return name.find(text) != std::string::npos; });
}

Parsed parseSettings(int argc, char** argv, Settings& settings, Problem& problem) {
  // Starts from a fresh Settings, so that nothing from an earlier parse is left in the lists that
  // setters add to.
  settings = Settings{};
  return parseCommandLine(table(), argc, argv, settings, problem);
}

std::string benchUsage() {
  return helpText(table(),
                  "Usage: viewer-bench [OPTION]...\n"
                  "Measures video-client, a GStreamer pipeline and ffplay on a private Xvfb\n"
                  "against frame-server, the frame server's throughput, live sources, viewers\n"
                  "on a limited link, the viewer on Xvfb and on sway and GNOME Shell, natively\n"
                  "and through Xwayland, and a site's two designs (each desktop its own\n"
                  "server, or one server for all) for 10 and 30 desktops, and 20 and 60 that\n"
                  "start at once, by multicast or through frame-relay. Writes a Markdown\n"
                  "table to FILE and standard output.\n"
                  "\n");
}
