// viewer-bench: the viewer side by side with a GStreamer pipeline and ffplay,
// on one private Xvfb, against the same frame-server, in one run. Then the
// frame server's own throughput, to one reader beside a bare send loop and to
// several readers at once, and what its sources cost a frame. Writes a
// Markdown table and a PNG chart.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "decode_costs.h"
#include "desktops.h"
#include "first_pictures.h"
#include "live_stream.h"
#include "lossy_links.h"
#include "measure.h"
#include "network_ages.h"
#include "relay_trust.h"
#include "report.h"
#include "serving_costs.h"
#include "settings.h"
#include "site_scale.h"

namespace {

void progress(const std::string& what) {
  std::cerr << "viewer-bench: " << what << std::endl;
}

// The viewers and peers side by side. Figures drift over a run, so the
// viewers take turns in every round.
std::vector<ViewerResult> measureViewers(const Settings& settings) {
  XDisplay display;
  const std::string runtime = temporaryFolder("bench-runtime");
  const std::vector<Viewer> viewers = viewersToMeasure(settings);
  const std::vector<double> rates{30.0, 60.0, 0.0};
  std::vector<std::vector<ViewerResult>> rounds(viewers.size() * rates.size());
  for (int round = 1; round <= settings.rounds; ++round) {
    for (std::size_t v = 0; v < viewers.size(); ++v) {
      for (std::size_t r = 0; r < rates.size(); ++r) {
        const double rate = rates[r];
        progress("round " + std::to_string(round) + ": " + viewers[v].name + " at " +
                 (rate > 0 ? std::to_string(static_cast<int>(rate)) : "max") + " frames/s ...");
        std::vector<ViewerResult>& runs = rounds[v * rates.size() + r];
        runs.push_back(measureViewer(viewers[v], rate, settings, display, runtime));
        if (!runs.back().problem.empty()) {
          progress("  " + runs.back().problem);
        }
      }
    }
  }
  std::vector<ViewerResult> results;
  results.reserve(rounds.size());
  for (const std::vector<ViewerResult>& one : rounds) {
    results.push_back(medianOf(one));
  }
  rmdir(runtime.c_str());
  return results;
}

// A job that writes a section of its own: its name for --only, what the
// progress says, and the measure with its section.
struct SectionJob {
  const char* name;
  const char* progress;
  std::string (*run)(const Settings& settings);
};

// In the order they run; the last ones each leave the process in a network of its own.
const SectionJob kSectionJobs[] = {
    {"serving", "what serving costs, and a flood of silent connections ...",
     [](const Settings& settings) { return servingSection(measureServing(settings)); }},
    {"live", "live sources ...",
     [](const Settings& settings) { return liveSection(measureLive(settings)); }},
    {"network", "viewers on a limited link ...",
     [](const Settings& settings) { return networkSection(measureNetworkAges(settings)); }},
    {"desktops", "the viewer on five desktops ...",
     [](const Settings& settings) { return desktopsSection(measureDesktops(settings)); }},
    {"scale", "a site's two designs, 10 and 30 desktops on a bridge ...",
     [](const Settings& settings) { return scaleSection(measureSiteScale(settings)); }},
    {"lossy", "live sources on a lossy path, a camera's return, and big pictures ...",
     [](const Settings& settings) { return lossySection(measureLossy(settings)); }},
    {"keyframes", "the first picture of cameras whose keyframes are far apart ...",
     [](const Settings& settings) { return firstPicturesSection(measureFirstPictures(settings)); }},
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  Problem problem;
  switch (parseSettings(argc, argv, settings, problem)) {
    case Parsed::kHelp:
      std::cout << benchUsage();
      return 0;
    case Parsed::kError:
      std::cerr << "viewer-bench: " << problem << " (see viewer-bench --help)\n";
      return 2;
    case Parsed::kRun:
      break;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // The shared test support finds the programs under measurement here.
  setenv("VC_BINARY_DIR", settings.binaries.c_str(), 1);

  Results results;
  for (const char* peer : {"gst-launch-1.0", "ffplay"}) {
    const std::string program = findProgram(peer);
    if (!program.empty()) {
      results.peers +=
          "; " + firstLineOf(program, {program == "ffplay" ? "-version" : "--version"});
    }
  }
  if (settings.viewers) {
    results.viewers = measureViewers(settings);
  }
  if (settings.jobs.count("server") > 0) {
    progress("frame server throughput ...");
    results.throughput = measureThroughput(settings);
    progress("frame server with several readers ...");
    results.fanOut = measureFanOut(settings, {1, 2, 4, 8});
    progress("source costs ...");
    results.sources = measureSources();
  }
  std::string more;
  for (const SectionJob& job : kSectionJobs) {
    if (settings.jobs.count(job.name) > 0) {
      progress(job.progress);
      more += job.run(settings);
    }
  }
  if (settings.jobs.count("decode") > 0) {
    progress("what decoding a camera's stream costs, by its size ...");
    more += decodeCostsSection(measureDecodeCosts(settings));
  }
  if (settings.jobs.count("relay") > 0) {
    progress("a camera away and a client that never reads, through the relay ...");
    more += relayTrustSection(measureRelayTrust(settings));
  }

  const std::string md = markdown(results, settings) + more;
  std::cout << md;
  if (settings.viewers) {  // a part of the run does not replace the whole one's results
    std::ofstream(settings.markdown) << md;
    drawChart(results.viewers, settings.chart);
  }
  return 0;
}
