// One viewer's connection, from its start request, which the acceptor has
// read, to its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "feed.h"
#include "options.h"
#include "stop.h"

// What the status line shows of a connection while it streams.
struct ViewerStats {
  std::atomic<bool> streaming{false};
  std::atomic<std::int64_t> framesSent{0};
  std::atomic<std::int64_t> skipped{0};
  std::atomic<std::int64_t> bytes{0};
};

struct SessionOutcome {
  std::string request;  // what came of the start request
  std::int64_t framesSent = 0;
  std::int64_t skipped = 0;  // frames of the source that this viewer was not ready for
  std::string ending;        // how the connection ended
  std::string dropped;       // why the server dropped the viewer, if it did
};

// Streams the feed's frames to the connected socket connection (set up by
// setUpViewerSocket), whose start request has been dealt with (request says
// how), following options and its test aids, and closes the socket. client
// names the peer; frameLog, if not null, gets a line for
// every frame sent whole. A stop ends the connection at once.
SessionOutcome serveViewer(int connection, const std::string& request, const Options& options,
                           FrameFeed& feed, const std::string& client, ViewerStats& stats,
                           std::FILE* frameLog, const Stop& stop);
