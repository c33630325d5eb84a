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
#include <set>
#include <sstream>
#include <string>

#include "desktops.h"
#include "live_stream.h"
#include "lossy_links.h"
#include "measure.h"
#include "network_ages.h"
#include "report.h"
#include "serving_costs.h"
#include "settings.h"
#include "site_scale.h"

namespace {

void usage(std::ostream& out) {
  out << "Usage: viewer-bench [--binaries DIR] [--markdown FILE] [--chart FILE]\n"
         "                    [--warmup S] [--measure S] [--latency S] [--only JOB,...]\n"
         "                    [--rounds N] [--also NAME=BINARY]... [--server-before BINARY]\n"
         "Measures video-client, a GStreamer pipeline and ffplay on a private Xvfb\n"
         "against frame-server (in DIR/tools/frame-server), the frame server's\n"
         "throughput, live sources, viewers on a limited link, the viewer on\n"
         "Xvfb and on sway and GNOME Shell, natively and through Xwayland, and a\n"
         "site's two designs (each desktop its own server, or one server for all)\n"
         "for 10 and 30 desktops. Writes a\n"
         "Markdown table to FILE and standard output.\n"
         "--only runs some of the jobs: viewers, server, serving, live, network, desktops,\n"
         "scale, lossy (live sources on a lossy path, a camera's return, big pictures);\n"
         "without viewers, the results go to standard output only.\n"
         "--also measures another build of video-client beside this one, as NAME.\n"
         "--server-before puts an earlier build's frame-server beside this one on the link\n"
         "and in what serving costs.\n"
         "--rounds N has the viewers take turns N times and reports the medians.\n"
         "The network, scale and lossy jobs and the flood of the serving job need root, for "
         "network\n"
         "namespaces.\n";
}

// Fills settings from the command line; false with a message when it is wrong.
bool parse(int argc, char** argv, Settings& settings, bool& help) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help") {
      help = true;
      return true;
    }
    if (i + 1 >= argc) {
      std::cerr << "viewer-bench: " << name << " needs a value\n";
      return false;
    }
    const std::string value = argv[++i];
    if (name == "--only") {
      const std::set<std::string> known = settings.jobs;
      settings.jobs.clear();
      std::istringstream list(value);
      for (std::string job; std::getline(list, job, ',');) {
        if (known.count(job) == 0) {
          std::cerr
              << "viewer-bench: --only takes viewers, server, serving, live, network, desktops, "
                 "scale or lossy, separated by commas\n";
          return false;
        }
        settings.jobs.insert(job);
      }
      settings.viewers = settings.jobs.count("viewers") > 0;
    } else if (name == "--server-before") {
      if (access(value.c_str(), X_OK) != 0) {
        std::cerr << "viewer-bench: --server-before needs an executable frame-server\n";
        return false;
      }
      settings.serverBefore = value;
    } else if (name == "--binaries") {
      settings.binaries = value;
    } else if (name == "--markdown") {
      settings.markdown = value;
    } else if (name == "--chart") {
      settings.chart = value;
    } else if (name == "--also") {
      const auto equals = value.find('=');
      if (equals == std::string::npos || equals == 0 ||
          access(value.c_str() + equals + 1, X_OK) != 0) {
        std::cerr << "viewer-bench: --also needs NAME=BINARY, an executable binary\n";
        return false;
      }
      settings.also.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (name == "--rounds") {
      char* end = nullptr;
      const long rounds = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || rounds < 1 || rounds > 20) {
        std::cerr << "viewer-bench: bad value '" << value << "' for --rounds: 1 to 20\n";
        return false;
      }
      settings.rounds = static_cast<int>(rounds);
    } else if (name == "--warmup" || name == "--measure" || name == "--latency") {
      char* end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      if (*end != '\0' || seconds < 0 || seconds > 3600) {
        std::cerr << "viewer-bench: bad value '" << value << "' for " << name << "\n";
        return false;
      }
      (name == "--warmup"    ? settings.warmup
       : name == "--measure" ? settings.measure
                             : settings.latency) = seconds;
    } else {
      std::cerr << "viewer-bench: unknown option '" << name << "'\n";
      return false;
    }
  }
  return true;
}

void progress(const std::string& what) {
  std::cerr << "viewer-bench: " << what << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  bool help = false;
  if (!parse(argc, argv, settings, help)) {
    usage(std::cerr);
    return 2;
  }
  if (help) {
    usage(std::cout);
    return 0;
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
  if (settings.jobs.count("lossy") > 0) {  // last: it leaves the process in a network of its own
    progress("live sources on a lossy path, a camera's return, and big pictures ...");
    more += lossySection(measureLossy(settings));
  }

  const std::string md = markdown(results, settings) + more;
  std::cout << md;
  if (settings.viewers) {  // a part of the run does not replace the whole one's results
    std::ofstream(settings.markdown) << md;
    drawChart(results.viewers, settings.chart);
  }
  return 0;
}
