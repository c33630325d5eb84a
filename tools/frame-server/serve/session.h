// One viewer's connection, from its start request, which the acceptor has
// read, to its end: the socket set up for streaming, the feed's newest frames
// sent whole as the viewer takes them, in the stream's shape, and how it ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "feed.h"
#include "metrics/registry.h"
#include "serve/connection.h"
#include "serve/stream_shape.h"
#include "stop.h"

// What the status line shows of a connection while it streams.
struct ViewerStats {
  std::atomic<bool> streaming{false};
  std::atomic<std::int64_t> framesSent{0};
  std::atomic<std::int64_t> skipped{0};
  std::atomic<std::int64_t> bytes{0};
};

struct SessionOutcome {
  std::int64_t framesSent = 0;
  std::int64_t skipped = 0;  // frames of the source that this viewer was not ready for
  std::string ending;        // how the connection ended
  std::string dropped;       // why the server dropped the viewer, if it did
  metrics::Disconnect reason = metrics::Disconnect::kClientLeft;
};

// What every connection's session shares.
struct SessionContext {
  double sendTimeoutS;  // a viewer that takes no whole frame this long is dropped
  const StreamShape& shape;
  FrameFeed& feed;
  const Stop& stop;
  std::FILE* frameLog;  // if not null, a line for every frame sent whole
  metrics::Registry& metrics;
};

// Streams to connection until it ends, and closes it; a stop ends it at once.
SessionOutcome serveViewer(Connection& connection, ViewerStats& stats,
                           const SessionContext& context);
