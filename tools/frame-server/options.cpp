/*
 * Holds the command line's options as one table and turns argv into an Options by it. Parsing, the
 * help and a check on defaults read the same rows, so an option is described in one place.
 * parseOptions() starts from fresh Options, has parseCommandLine() apply the table, then settles
 * the default that hangs on another option and gathers warnings. The source file is not read
 * there: readSourceFile() is a step of its own that must come after, since parsing sets the path
 * it reads.
 */
#include "options.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "bounds.h"
#include "console.h"
#include "live/frozen.h"
#include "metrics/outlets.h"
#include "redact.h"
#include "repeats.h"
#include "retry.h"
#include "source_file.h"
#include "sources/source.h"

namespace {

// 3600 s of 1000 ms, so 3,600,000: the most that --request-timeout takes. The LL makes the product
// a long long whatever the width of int.
constexpr long long kHourMs = 3600LL * 1000;
// The ceiling of --max-viewers and --max-per-host alike. With a frame buffer of about 1.5 MB a
// viewer, as the help has it, 64 viewers come to about 96 MB.
constexpr int kMostViewers = 64;
// A day, 24 x 3600 s: the upper bound of the options made with seconds().
constexpr double kLongestSeconds = 86400;
// At this rate a frame has 0.1 ms. setFps() uses the bound in its check and in its message, so the
// two agree.
constexpr double kMostFps = 10000;
// What the image library decodes at most: 2^30 pixels.
constexpr double kMostMegapixels = 1073;
// The longest first line of --source-file: a URL, not a file of data.

using Row = Option<Options>;

// Returns an empty Problem once the value is stored, or the message with the field left alone.
// inet_pton takes a dotted IPv4 address only, so "localhost" and "::1" are refused. The parsed
// address is dropped, and the text is what is kept.
Problem setBind(Options& options, const std::string& value, const std::string& flag) {
  in_addr address{};
  if (inet_pton(AF_INET, value.c_str(), &address) != 1) {
    return badValue(value, flag, "an IPv4 address such as 127.0.0.1");
  }
  options.bind = value;
  return {};
}

// parseNetworks() is handed options.allow and the warnings to write to directly. When it fails,
// the message quotes what it put in wrong, not the whole value of the flag.
Problem setAllow(Options& options, const std::string& value, const std::string& flag) {
  std::string wrong;
  if (!parseNetworks(value, options.allow, wrong, options.warnings)) {
    return "bad value '" + wrong + "' in " + flag +
           ": an IPv4 address or block such as 192.0.2.0/24 is needed, several separated by "
           "commas";
  }
  return {};
}

// One flag sets two fields, the address and the port, so it has a setter of its own; the problem
// that readScrapeAddress() returns is passed on as it is.
Problem setMetrics(Options& options, const std::string& value, const std::string& flag) {
  return metrics::readScrapeAddress(value, flag, options.metricsBind, options.metricsPort);
}

Problem setSourceFile(Options& options, const std::string& value, const std::string& flag) {
  struct stat info {};
  // Only a folder is refused at this point. Where stat fails, as for a file that does not exist,
  // the path is still taken, and what comes of it is left to readSourceFile().
  if (stat(value.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return flag + " " + value + " is a folder: give the file whose first line is the source";
  }
  options.sourceFile = value;
  return {};
}

// Reads into a local first, so that a refused value such as 12000 leaves options.fps as it was. 0
// is within the range, and means no pacing rather than no frames.
Problem setFps(Options& options, const std::string& value, const std::string& flag) {
  double fps = 0;
  if (!readNumber(value, 0, kMostFps, fps)) {
    return badValue(value, flag, "a rate from 0 to " + shortNumber(kMostFps));
  }
  options.fps = fps;
  return {};
}

// The setter of a field in seconds, with the lower bound up to the option: 1 for --idle-exit, so
// that 0.5 is refused, but 0 for --frozen-after, where 0 switches the watch off.
template <typename Field>
Row::Set seconds(Field Options::*field, double low) {
  return number(field, low, kLongestSeconds, "a number of seconds");
}

// A row that is only text for the help: with an empty name and no setter it stands for no option.
Row heading(const std::string& text) {
  return Row{"", "", "", nullptr, text};
}

// A row gives the name, the argument's placeholder (empty for a switch), the default, the setter,
// the help text and, where the default is no fixed value, the default in words. So --port has
// "2769" and no words, while --idle-exit has an empty default and "never".
std::vector<Row> makeTable() {
  // The limits are put in from the constants that bounds.h and repeats.h name, so the help follows
  // when one changes; a number typed in by hand would not.
  const std::string waiting =
      "A connection has --request-timeout from its accept to send its start request. At most " +
      std::to_string(bounds::kMostGreeting) + " connections wait for theirs (" +
      std::to_string(bounds::kMostGreetingPerHost) + " from one host), and at most " +
      std::to_string(bounds::kMostWaiting) + " viewers wait for a slot (" +
      std::to_string(bounds::kMostWaitingPerHost) +
      " from one host); one past these is refused at once, with a line. Lines that repeat for "
      "one host and reason are written once, then summed up every " +
      std::to_string(kRepeatedLinesWindow.count()) + " s.";
  // The order matters to the reader of the help: the rows after a heading are its group. --live to
  // --frozen-after belong to the live sources, and --allow to --max-per-host to the viewers on a
  // network, so a new option goes in the group it is for.
  return {
      {"bind", "ADDR", "127.0.0.1", setBind, "IPv4 address to listen on"},
      {"port", "N", "2769", wholeNumber(&Options::port, 0, 65535), "TCP port to listen on"},
      {"max-viewers", "N", "8", wholeNumber(&Options::maxViewers, 1, kMostViewers),
       "viewers served at once, 1 to " + std::to_string(kMostViewers) +
           " {default}; the next one waits until one leaves. Each costs a frame buffer (1.5~MB)"},
      {"source", "SRC", "pattern",
       text(&Options::source, "a source: pattern, raw:PATH, -, camera:N, a URL or a file"),
       "what to send {default}:\n"
       "  pattern      moving bars and a frame counter\n"
       "  raw:PATH     raw frames from a file, byte for byte\n"
       "  -            raw frames from standard input\n"
       "  camera:N     capture device N, or camera:/dev/videoN\n"
       "  URL          a live stream: rtsp://, rtsps://, http://,\n"
       "               https://, udp:// (multicast too), rtp://,\n"
       "               srt://, tcp:// and the other protocols of\n"
       "               FFmpeg's libavformat\n"
       "  PATH         a video file or an image"},
      {"source-file", "PATH", "", setSourceFile,
       "the source is the first line of this file, as if given with --source, so that a "
       "password in its URL stays out of the list of processes; a file that others than its "
       "owner may read or change gets a warning. An empty first line leaves --source as it is"},
      {"fit", "MODE", "letterbox",
       oneOf<Options, bool>(&Options::stretch, {{"letterbox", false}, {"stretch", true}}),
       "letterbox or stretch, for other frame sizes"},
      {"max-megapixels", "N", "40",
       number(&Options::maxMegapixels, 0.01, kMostMegapixels, "a number of megapixels"),
       "the largest picture, in millions of pixels, that an image, a video file or a stream may "
       "have {default}; a larger one is refused with a line before it is decoded, since the "
       "memory that decoding takes grows with it (3840x2160 is 8.3, 7680x4320 33.2)"},
      {"loop", "", "", turnsOn(&Options::loop),
       "start a finite source again at its end; without it the server closes the connection "
       "and exits 0 after the last frame"},
      {"wait-for-source", "", "", turnsOn(&Options::waitForSource),
       "a file or camera that is missing at the start (a file not there yet, a camera not "
       "plugged in) is waited for and tried again " +
           RetryPolicy::inWords() +
           ", with a line when it comes, rather than an error; for a service. A stream at a URL "
           "is tried again without it. A malformed source or option is still an error at once"},
      {"fps", "N", "", setFps,
       "frames a second, paced against a monotonic clock; 0 sends as fast as the fastest "
       "viewer takes them {default}. For a live source, a ceiling: frames that come faster are "
       "dropped evenly",
       "a file's own timestamps, otherwise " + shortNumber(kPacedFps) +
           "; for a live source none, for raw input " + shortNumber(kPacedFps)},
      {"no-request", "", "", turnsOn(&Options::noRequest),
       "stream at once, without waiting for the start request 31~00"},
      {"request-timeout", "MS", "5000", wholeNumber(&Options::requestTimeoutMs, 1, kHourMs),
       "close a connection whose start request has not come in MS milliseconds"},
      {"quiet", "", "", turnsOn(&Options::quiet), "no status"},
      {"status-every", "S", "", seconds(&Options::statusEveryS, 0.1), "the status every S seconds",
       shortNumber(kStatusOnTerminalS) + " on a terminal, otherwise " + shortNumber(kStatusInLogS) +
           ", as for a journal"},
      {"idle-exit", "S", "", seconds(&Options::idleExitS, 1),
       "exit 0 once no viewer has been connected for S seconds {default}; for a server that "
       "systemd starts on a viewer's connection (frame-server.socket)",
       "never"},
      {"frame-log", "PATH", "", text(&Options::frameLog),
       "write a line 'K NANOSECONDS FRAME PEER' once frame K of a connection, the source's "
       "frame FRAME, has been sent whole (CLOCK_MONOTONIC), for the benchmark"},
      {"metrics", "ADDR:PORT", "", setMetrics,
       "serve the metrics, in Prometheus's text format, at http://ADDR:PORT/metrics, as in "
       "127.0.0.1:9464 (0.0.0.0:9464 for a Prometheus on another host); --allow applies to it "
       "too {default}",
       "none"},
      {"metrics-file", "PATH", "", text(&Options::metricsFile),
       "write the metrics to PATH, for node exporter's textfile reader (a name ending in "
       ".prom): at each status, at each change of the source's state, and at the exit; "
       "replaced whole each time, readable by all"},
      {"help", "", "", nullptr, "this text"},
      heading("Live sources (a URL, a camera, or raw input with --live) are read all the time, "
              "whether anyone watches or not, and each viewer is sent the newest frame. A live "
              "source that ends, fails or falls silent is opened again " +
              RetryPolicy::inWords() + ", while the viewers keep their connections:"),
      {"live", "", "", turnsOn(&Options::live), "read raw input (- or raw:PATH) as a live source"},
      {"rtsp-transport", "T", "tcp",
       oneOf<Options, std::string>(&Options::rtspTransport, {{"tcp", "tcp"}, {"udp", "udp"}}),
       "tcp (passes firewalls, loses no packets) or udp"},
      {"source-timeout", "S", "5", seconds(&Options::sourceTimeoutS, 0.1),
       "a source that sends nothing for S seconds, or nothing that decodes to a picture, is "
       "lost"},
      {"damaged", "MODE", "show",
       oneOf<Options, Damaged>(
           &Options::damaged,
           {{"show", Damaged::kShow}, {"hold", Damaged::kHold}, {"early", Damaged::kEarly}}),
       "pictures of a stream that lost data (smeared until its next keyframe): show sends them "
       "as they come; hold keeps the last whole picture until a whole one comes; early is show, "
       "and sends pictures before the stream's first keyframe too, built on gray (for a camera "
       "whose keyframes are far apart)"},
      {"keyframe-wait", "S", "60", seconds(&Options::keyframeWaitS, 0.1),
       "a stream whose packets come but with no keyframe yet is waiting for one, not lost, for "
       "up to S seconds; a camera may send one only every 10 or 20 s"},
      {"give-up-after", "S", "", seconds(&Options::giveUpAfterS, 1),
       "exit 1 once the source has been lost for S seconds", "never"},
      {"login-retry", "S", "60", seconds(&Options::loginRetryS, 1),
       "a source that refuses the login (RTSP or HTTP 401, HTTP 403, an SRT passphrase that "
       "does not match) is tried again after S seconds, so that a camera that locks an "
       "account after a few failed logins does not lock this one"},
      {"frozen-after", "S", shortNumber(kFrozenAfterS), seconds(&Options::frozenAfterS, 0),
       "a source whose pictures come but have not changed for S seconds (the same byte for "
       "byte, or the stream's clock stopped) is frozen: said in a line, the status and the "
       "metrics, but not lost; a changed picture ends it. 0: never {default}"},
      heading("Viewers on a network:"),
      {"allow", "CIDR[,CIDR...]", "", setAllow,
       "only these hosts may watch, as in 192.0.2.0/24; others are refused at once {default}",
       "every host that can reach the address"},
      {"send-timeout", "S", "10", seconds(&Options::sendTimeoutS, 0.1),
       "drop a viewer that has not taken the whole of a frame in S seconds: asleep, stopped, "
       "gone or hostile"},
      {"max-per-host", "N", "", wholeNumber(&Options::maxPerHost, 1, kMostViewers),
       "at most N viewers streaming to one address, 1 to " + std::to_string(kMostViewers) +
           " {default}; the next ones from it wait while other hosts are served. This machine's "
           "own "
           "viewers (127.0.0.0/8) are not limited",
       "half of --max-viewers"},
      heading(waiting),
      heading("A socket that systemd hands over (frame-server.socket, LISTEN_FDS) is taken in "
              "place of --bind and --port."),
      heading("SIGTERM, SIGINT or SIGHUP (a closed terminal) stops the server: each connection "
              "is ended, with its line, and the server exits 0.\n"
              "Exit status: 0 after a finite source has ended or on a stop; 1 when the source "
              "cannot be opened, gave no frame, breaks down or was given up on, or the address "
              "cannot be bound; 2 on a bad command line, or a source that can never be read (a "
              "folder, a pipe or a device as a video file, a folder as raw:)."),
  };
}

}  // namespace

namespace {

// The table's default of an option, as text.
const std::string& byDefault(const std::string& name) {
  const auto& table = optionTable();
  // The name must be one in the table, for the result of the search is used without a check. The
  // reference returned points into the table, which lasts for the rest of the run.
  return std::find_if(table.begin(), table.end(), [&](const Row& row) { return row.name == name; })
      ->byDefault;
}

// Options that the command line gives together but that change nothing
// together: taken, with a warning at the start.
void warnOfOptionsThatDoNothing(Options& options) {
  // Compares as text with the table's default, so that default must be written just as
  // std::to_string writes the number: "5000", not "05000". With --no-request, a timeout of 3000
  // gets the warning; 5000 gets none, since it cannot be told from an option not given.
  if (options.noRequest &&
      std::to_string(options.requestTimeoutMs) != byDefault("request-timeout")) {
    options.warnings.push_back("--request-timeout " + std::to_string(options.requestTimeoutMs) +
                               " changes nothing with --no-request, which streams without "
                               "waiting for a start request");
  }
  // Needs maxPerHost settled first. The default worked out in settleDefaults() is not above
  // maxViewers, so only a given number can be, such as 6 with --max-viewers 4. The values stand as
  // given; this only warns.
  if (options.maxPerHost > options.maxViewers) {
    options.warnings.push_back("--max-per-host " + std::to_string(options.maxPerHost) +
                               " is more than --max-viewers " + std::to_string(options.maxViewers) +
                               ", so one host may take all " + std::to_string(options.maxViewers) +
                               " slots");
  }
}

}  // namespace

const std::vector<Option<Options>>& optionTable() {
  // Built at the first call and not changed afterwards, so references to its rows, such as the one
  // byDefault() returns, stay valid.
  static const std::vector<Option<Options>> table = makeTable();
  return table;
}

Parsed parseOptions(int argc, char** argv, Options& options, Problem& problem) {
  // Starts afresh, so that neither values nor warnings of an earlier parse are left in options.
  options = Options{};
  const Parsed parsed = parseCommandLine(optionTable(), argc, argv, options, problem);
  // Runs whatever parsed says, and must follow the parsing, since the default it works out depends
  // on the --max-viewers given.
  settleDefaults(options);
  return parsed;
}

// Meant to run once for a set of options: a second run would add the same warnings again.
void settleDefaults(Options& options) {
  // The table takes 1 to 64 for --max-per-host, so 0 can only mean that it was not given. Half of
  // 8 viewers is 4; half of 1 is 0 in whole numbers, which max() raises to 1 so that a host can
  // still be served.
  if (options.maxPerHost == 0) {
    options.maxPerHost = std::max(1, options.maxViewers / 2);
  }
  // When parseOptions() calls this, --source-file has not been read yet, so the source looked at
  // is the command line's or the default. The string that comes back is itself the warning, and is
  // empty when there is nothing to warn of.
  const std::string secret = secretOnCommandLine(options.source);
  if (!secret.empty()) {
    options.warnings.push_back(secret);
  }
  warnOfOptionsThatDoNothing(options);
}

// Without --source-file this is true at once and leaves source as it is. Call it after
// parseOptions(), which resets options and would lose a source read earlier.
bool readSourceFile(Options& options, Problem& problem) {
  return options.sourceFile.empty() ||
         sourceFromFile(options.sourceFile, options.source, options.warnings, problem);
}

std::string usage() {
  return helpText(optionTable(), usageHeading());
}

// The frame's size is typed in here as text: 960 x 540 pixels of 3 bytes are the 1555200 bytes it
// names. A change of the frame has to be made here by hand too.
std::string usageHeading() {
  return "Usage: frame-server [OPTION]...\n"
         "Streams raw 960x540 BGR frames (1555200 bytes each, no header) over TCP to\n"
         "several viewers at once. One source feeds them all, on its own clock; each\n"
         "viewer is sent the newest whole frame when it is ready for one, so a slow\n"
         "viewer skips frames and holds back no other.\n"
         "\n";
}
