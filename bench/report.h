// The benchmark's results as Markdown, and a PNG chart of CPU and latency.
#pragma once

#include <string>
#include <vector>

#include "server_throughput.h"
#include "settings.h"
#include "source_costs.h"
#include "viewer_runs.h"

struct Results {
  std::string peers;  // the versions of what was measured beside video-client
  std::vector<ViewerResult> viewers;
  Throughput throughput;
  std::vector<FanOut> fanOut;
  SourceCost sources;
};

std::string markdown(const Results& results, const Settings& settings);

// Two panels: CPU a frame at 60 frames/s (viewer and X server), latency at 30.
void drawChart(const std::vector<ViewerResult>& viewers, const std::string& path);
