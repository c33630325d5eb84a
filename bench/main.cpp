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
    XDisplay display;
    const std::string runtime = temporaryFolder("bench-runtime");
    // Figures drift over a run, so the viewers take turns in every round.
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
    for (const std::vector<ViewerResult>& one : rounds) {
      results.viewers.push_back(medianOf(one));
    }
    rmdir(runtime.c_str());
  }
  std::string more;
  if (settings.jobs.count("server") > 0) {
    progress("frame server throughput ...");
    results.throughput = measureThroughput(settings);
    progress("frame server with several readers ...");
    results.fanOut = measureFanOut(settings, {1, 2, 4, 8});
    progress("source costs ...");
    results.sources = measureSources();
  }
  if (settings.jobs.count("serving") > 0) {
    progress("what serving costs, and a flood of silent connections ...");
    more += servingSection(measureServing(settings));
  }
  if (settings.jobs.count("live") > 0) {
    progress("live sources ...");
    more += liveSection(measureLive(settings));
  }
  if (settings.jobs.count("network") > 0) {
    progress("viewers on a limited link ...");
    more += networkSection(measureNetworkAges(settings));
  }
  if (settings.jobs.count("desktops") > 0) {
    progress("the viewer on five desktops ...");
    more += desktopsSection(measureDesktops(settings));
  }
  if (settings.jobs.count("scale") > 0) {
    progress("a site's two designs, 10 and 30 desktops on a bridge ...");
    more += scaleSection(measureSiteScale(settings));
  }
  // The last ones: each leaves the process in a network of its own.
  if (settings.jobs.count("lossy") > 0) {
    progress("live sources on a lossy path, a camera's return, and big pictures ...");
    more += lossySection(measureLossy(settings));
  }
  if (settings.jobs.count("keyframes") > 0) {
    progress("the first picture of cameras whose keyframes are far apart ...");
    more += firstPicturesSection(measureFirstPictures(settings));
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
