// The relay's command line: one table of its options (settings.cpp), from
// which its parser and --help are made, as the frame server's are.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kit.h"

// What the relay reads: the stream at a URL, by its scheme.
enum class Scheme { kUdp, kRtsp, kSrt, kHttp };

struct RelaySettings {
  std::string source;
  std::string sourceFile;
  std::string bind;
  int port = -1;                      // until given: it has no default; 0 takes a free one
  std::vector<Network> allow;         // empty: every host that reaches the address
  std::vector<std::string> warnings;  // said at the start
  int maxClients = 0;
  double maxLagS = 0;       // behind the group a client started with, then skipped
  double sendTimeoutS = 0;  // a client that takes nothing this long is dropped
  std::string rtspTransport;
  double sourceTimeoutS = 0;  // a source silent this long is lost
  double keyframeWaitS = 0;   // a stream that has had no keyframe yet is waited for this long
  double loginRetryS = 0;
  std::optional<double> statusEveryS;
  bool quiet = false;
  std::string metricsBind;  // empty: no endpoint
  int metricsPort = 0;
  std::string metricsFile;  // empty: none
};

const std::vector<Option<RelaySettings>>& relayOptionTable();

// Fills settings from the table's defaults and the command line, then reads
// --source-file and checks the source; kError with problem saying, in one
// line, what is wrong. fileProblem: the source file could not be read (a
// failure, not a bad command line).
Parsed parseRelaySettings(int argc, char** argv, RelaySettings& settings, Problem& problem,
                          bool& fileProblem);

// The scheme of a source that parseRelaySettings took.
Scheme schemeOf(const std::string& source);

std::string relayUsage();
