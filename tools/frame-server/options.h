// Command line of the frame server.
#pragma once

#include <cstdint>
#include <string>

struct Options {
  std::string bind = "127.0.0.1";
  int port = 2769;
  int maxViewers = 8;  // connections streamed at once; the next ones wait to be accepted
  bool noRequest = false;
  int requestTimeoutMs = 5000;
  std::string source = "pattern";
  bool loop = false;
  bool stretch = false;      // --fit stretch; otherwise letterbox
  double fps = 30;           // 0: as fast as the client takes them
  bool fpsGiven = false;     // otherwise a video file's own rate wins
  std::int64_t frames = -1;  // -1: no limit
  std::int64_t chunk = 0;    // 0: a frame in one send
  int pauseMs = 0;
  std::int64_t prefix = 0;
  // Byte offsets on the connection (the prefix counts); -1: off.
  std::int64_t closeAfter = -1;
  std::int64_t resetAfter = -1;
  std::int64_t stallAfter = -1;
  bool quiet = false;
  std::string frameLog;  // where to note the moment each frame has gone out
};

enum class ParseOutcome { kRun, kHelp, kError };

// Fills options from the command line; on kError, error says what was wrong.
ParseOutcome parseOptions(int argc, char** argv, Options& options, std::string& error);

extern const char* const kUsage;
