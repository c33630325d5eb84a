// The frame server's command line: one table of its options (options.cpp),
// from which its parser and --help are made, and where each default stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "networks.h"

// What is sent of a live stream's damaged pictures (--damaged).
enum class Damaged {
  kShow,   // as they come, once the stream has had its first whole picture
  kHold,   // not: the last whole picture stays
  kEarly,  // as they come, and before the stream's first keyframe too
};

// Every setting of the command line. The defaults are the table's.
struct Options {
  std::string bind;
  int port = 0;
  int maxViewers = 0;  // connections streamed at once; the next ones wait to be accepted
  int maxPerHost = 0;  // slots streaming to one address (not loopback); 0 until resolved
  bool noRequest = false;
  int requestTimeoutMs = 0;
  std::string source;
  std::string sourceFile;  // --source-file: where the source is read from, if given
  bool loop = false;
  bool waitForSource = false;  // a source missing at the start is waited for, not an error
  bool stretch = false;        // --fit stretch; otherwise letterbox
  double maxMegapixels = 0;    // a larger picture is refused before it is decoded
  // --fps: for a paced source the rate (0: as fast as taken), for a live one a
  // ceiling. Not given: a file's own timestamps, kPacedFps, or no ceiling.
  std::optional<double> fps;
  bool live = false;  // --live: a raw source is read all the time, from the start
  std::string rtspTransport;
  Damaged damaged = Damaged::kShow;
  double keyframeWaitS = 0;           // a live stream waited for this long for its first keyframe
  double sourceTimeoutS = 0;          // a live source that sends nothing this long is lost
  double giveUpAfterS = 0;            // a live source lost this long ends the server; 0: never
  double loginRetryS = 0;             // between two tries of a source that refused the login
  double frozenAfterS = 0;            // a live picture unchanged this long is frozen; 0: never
  double sendTimeoutS = 0;            // a viewer that takes no whole frame this long is dropped
  double idleExitS = 0;               // exit 0 after this long with no connection; 0: never
  std::vector<Network> allow;         // empty: every host may watch
  std::vector<std::string> warnings;  // said at the start: settings taken otherwise than written
  std::optional<double> statusEveryS;
  bool quiet = false;
  std::string frameLog;     // where to note the moment each frame has gone out
  std::string metricsBind;  // --metrics ADDRESS:PORT, if given
  int metricsPort = 0;
  std::string metricsFile;  // --metrics-file PATH, if given
};

// The table itself, for --help and for the test that holds the man page to it.
const std::vector<Option<Options>>& optionTable();

// Fills options from the table's defaults and the command line; kError with
// problem saying, in one line, what was wrong.
Parsed parseOptions(int argc, char** argv, Options& options, Problem& problem);
// The defaults that follow from other options (--max-per-host), and the
// warnings of the options as a whole (a password on the command line), once
// the command line is read.
void settleDefaults(Options& options);

// With --source-file, the source becomes the file's first line, where it has
// one; a file that others than its owner may read gets a warning. False,
// with problem saying why, when the file cannot be read.
bool readSourceFile(Options& options, Problem& problem);

// The text of --help, and its lines before the options.
std::string usage();
std::string usageHeading();
