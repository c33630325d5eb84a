// One viewer's connection, from its start request to its end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "options.h"
#include "source.h"

struct SessionOutcome {
  std::string request;  // what came of the start request
  std::int64_t framesSent = 0;
  std::string ending;        // how the connection ended
  bool sourceEnded = false;  // a finite source has no frame left
  bool sourceFailed = false;
};

// Streams frames from source to the connected socket connection, following
// options, and closes the socket. frame is the caller's 960x540 BGR buffer.
// client names the peer in the progress line; frameLog, if not null, gets a
// line for every frame sent whole.
SessionOutcome serveClient(int connection, const Options& options, FrameSource& source,
                           cv::Mat& frame, const std::string& client, std::FILE* frameLog);
