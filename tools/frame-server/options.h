// Command line of the frame server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A block of IPv4 addresses, as in 192.0.2.0/24; host byte order.
struct Network {
  std::uint32_t address = 0;
  std::uint32_t mask = 0;
  bool contains(std::uint32_t host) const { return (host & mask) == address; }
};

struct Options {
  std::string bind = "127.0.0.1";
  int port = 2769;
  int maxViewers = 8;  // connections streamed at once; the next ones wait to be accepted
  int maxPerHost = 0;  // slots streaming to one address (not loopback); 0: half of maxViewers
  bool noRequest = false;
  int requestTimeoutMs = 5000;
  std::string source = "pattern";
  bool loop = false;
  bool waitForSource = false;  // a source missing at the start is waited for, not an error
  bool stretch = false;        // --fit stretch; otherwise letterbox
  double fps = 30;             // 0: as fast as the client takes them; a ceiling for a live source
  bool fpsGiven = false;  // otherwise a video file's own timestamps, or a live source's pace, win
  bool live = false;      // --live: a raw source is read all the time, from the start
  std::string rtspTransport = "tcp";
  bool holdDamaged = false;           // --damaged hold: damaged pictures are not sent
  double sourceTimeoutS = 5;          // a live source that sends nothing this long is lost
  double giveUpAfterS = 0;            // a live source lost this long ends the server; 0: never
  double sendTimeoutS = 10;           // a viewer that takes no whole frame this long is dropped
  double idleExitS = 0;               // exit 0 after this long with no connection; 0: never
  std::vector<Network> allow;         // empty: every host may watch
  std::vector<std::string> warnings;  // said at the start: settings taken otherwise than written
  double statusEveryS = 0;            // 0: once a second on a terminal, once a minute otherwise
  std::int64_t frames = -1;           // -1: no limit
  std::int64_t chunk = 0;             // 0: a frame in one send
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
