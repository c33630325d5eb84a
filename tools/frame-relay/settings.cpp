/*
 * Turns the command line into a checked RelaySettings and builds the help text from the same rows.
 * makeTable ties the options to setters that check and store their values; parseRelaySettings has
 * the shared parser run those, then looks at what no single row can: a secret in the URL, the
 * source file, and whether source and port are there. The list in schemes() serves both
 * sourceProblem, which turns away unknown schemes, and schemeOf, which relies on that check. An
 * empty Problem means success.
 */
#include "settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "metrics/outlets.h"

namespace {

constexpr int kMostClients = 1024;
// One day: the ceiling that seconds() gives to every option that is a time.
constexpr double kLongestSeconds = 86400;

using Row = Option<RelaySettings>;

// The schemes that the relay reads, each with the elements that read it.
const std::vector<std::pair<std::string, Scheme>>& schemes() {
  // Names are in lower case because lowerScheme's result is compared with them exactly. A name
  // added here is accepted by sourceProblem and mapped by schemeOf at once, but the help and the
  // error message spell the schemes out themselves.
  static const std::vector<std::pair<std::string, Scheme>> known{
      {"udp", Scheme::kUdp}, {"rtsp", Scheme::kRtsp}, {"rtsps", Scheme::kRtsp},
      {"srt", Scheme::kSrt}, {"http", Scheme::kHttp}, {"https", Scheme::kHttp}};
  return known;
}

std::string lowerScheme(const std::string& source) {
  const std::size_t mark = source.find("://");
  std::string scheme = mark == std::string::npos ? std::string() : source.substr(0, mark);
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char for
  // bytes above 127.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

// inet_pton takes only a dotted IPv4 address here, so a host name such as localhost is refused.
// The binary form serves the check alone; the text is what is kept.
Problem setBind(RelaySettings& settings, const std::string& value, const std::string& flag) {
  in_addr address{};
  if (inet_pton(AF_INET, value.c_str(), &address) != 1) {
    return badValue(value, flag, "an IPv4 address such as 0.0.0.0");
  }
  settings.bind = value;
  return {};
}

Problem setAllow(RelaySettings& settings, const std::string& value, const std::string& flag) {
  std::string wrong;
  if (!parseNetworks(value, settings.allow, wrong, settings.warnings)) {
    return "bad value '" + wrong + "' in " + flag +
           ": an IPv4 address or block such as 192.0.2.0/24 is needed, several separated by "
           "commas";
  }
  return {};
}

Problem setMetrics(RelaySettings& settings, const std::string& value, const std::string& flag) {
  return metrics::readScrapeAddress(value, flag, settings.metricsBind, settings.metricsPort);
}

template <typename Field>
Row::Set seconds(Field RelaySettings::*field, double low) {
  return number(field, low, kLongestSeconds, "a number of seconds");
}

// A row with no name and no setter: it only puts a paragraph between the options in the help.
Row heading(const std::string& text) {
  return Row{"", "", "", nullptr, text};
}

// A row holds the option's name, its value's placeholder, the default, the setter and the help
// text. Where the default is no plain value, as with --allow, that column is empty and a sixth
// string says in words what holds without the option; {default} marks where it belongs in the
// text.
std::vector<Row> makeTable() {
  return {
      {"source", "URL", "", text(&RelaySettings::source),
       "the camera's or encoder's stream:\n"
       "  udp://GROUP:PORT      MPEG-TS over UDP, multicast too\n"
       "  rtsp://, rtsps://     an RTSP camera\n"
       "  srt://HOST:PORT?...   MPEG-TS over SRT\n"
       "  http://, https://     MPEG-TS over HTTP"},
      {"source-file", "PATH", "", text(&RelaySettings::sourceFile),
       "the source is the first line of this file, so that a password in its URL stays out of "
       "the list of processes; a file that others than its owner may read gets a warning"},
      {"port", "N", "", wholeNumber(&RelaySettings::port, 0, 65535),
       "TCP port that the desktops' frame servers connect to (tcp://RELAY:N); one for each "
       "camera. 0 takes a free one, which the first line names"},
      {"bind", "ADDR", "127.0.0.1", setBind,
       "IPv4 address to listen on; 0.0.0.0 for every network of this machine"},
      {"allow", "CIDR[,CIDR...]", "", setAllow,
       "only these hosts may connect, as in 192.0.2.0/24; others are refused at once {default}",
       "every host that can reach the address"},
      {"max-clients", "N", "64", wholeNumber(&RelaySettings::maxClients, 1, kMostClients),
       "clients served at once, 1 to " + std::to_string(kMostClients) +
           " {default}; one more is refused at once, with a line"},
      {"max-lag", "S", "4", seconds(&RelaySettings::maxLagS, 0.5),
       "a client that falls more than S seconds behind the stream, beyond the group of "
       "pictures that it started with, is moved on to the latest keyframe, with a line"},
      {"send-timeout", "S", "10", seconds(&RelaySettings::sendTimeoutS, 1),
       "a client that takes nothing for S seconds while the stream has more for it is "
       "dropped, with a line: asleep, stopped, gone or hostile"},
      {"quiet", "", "", turnsOn(&RelaySettings::quiet), "no status"},
      {"status-every", "S", "", seconds(&RelaySettings::statusEveryS, 0.1),
       "the status every S seconds",
       shortNumber(kStatusOnTerminalS) + " on a terminal, otherwise " + shortNumber(kStatusInLogS)},
      {"metrics", "ADDR:PORT", "", setMetrics,
       "serve the metrics, in Prometheus's text format, at http://ADDR:PORT/metrics, as in "
       "127.0.0.1:9465 (0.0.0.0:9465 for a Prometheus on another host); --allow applies to it "
       "too {default}",
       "none"},
      {"metrics-file", "PATH", "", text(&RelaySettings::metricsFile),
       "write the metrics to PATH, for node exporter's textfile reader (a name ending in "
       ".prom): every second, and at the exit; replaced whole each time, readable by all"},
      {"help", "", "", nullptr, "this text"},
      heading("The source is read all the time. A source that ends, fails or falls silent is "
              "opened again " +
              RetryPolicy::inWords() + ", while the clients keep their connections:"),
      {"rtsp-transport", "T", "tcp",
       oneOf<RelaySettings, std::string>(&RelaySettings::rtspTransport,
                                         {{"tcp", "tcp"}, {"udp", "udp"}}),
       "tcp (passes firewalls, loses no packets) or udp"},
      {"source-timeout", "S", "5", seconds(&RelaySettings::sourceTimeoutS, 0.1),
       "a source that sends nothing for S seconds is lost"},
      {"keyframe-wait", "S", "60", seconds(&RelaySettings::keyframeWaitS, 0.1),
       "a stream whose packets come but with no keyframe yet is waiting for one, not lost, for "
       "up to S seconds; a camera may send one only every 10 or 20 s"},
      {"login-retry", "S", "60", seconds(&RelaySettings::loginRetryS, 1),
       "a source that refuses the login is tried again after S seconds, so that a camera "
       "that locks an account after a few failed logins does not lock this one"},
      heading("Each client is sent MPEG-TS over TCP: the stream's header (its program tables), "
              "then the parameter sets and the latest keyframe, and the pictures after it as "
              "they come. Nothing is decoded or encoded. H.264, H.265 and MPEG-2 video; other "
              "streams (sound) are left out."),
      heading("SIGTERM, SIGINT or SIGHUP stops the relay: it exits 0.\n"
              "Exit status: 0 on a stop; 1 when the address cannot be bound or GStreamer lacks "
              "an element; 2 on a bad command line."),
  };
}

// What is wrong with the source as given; empty when nothing is.
Problem sourceProblem(const std::string& source) {
  const std::string scheme = lowerScheme(source);
  const auto known = std::find_if(schemes().begin(), schemes().end(),
                                  [&](const auto& entry) { return entry.first == scheme; });
  if (known == schemes().end()) {
    return "the source '" + source +
           "' is not a stream that the relay reads: give udp://, rtsp://, rtsps://, srt://, "
           "http:// or https://";
  }
  const std::size_t start = source.find("://") + 3;
  const std::string authority = source.substr(start, source.find_first_of("/?#", start) - start);
  const std::size_t colon = authority.rfind(':');
  // UDP and SRT have no usual port to fall back on, as RTSP and HTTP do, so for these two it must
  // be written; a colon with nothing after it counts as missing.
  const bool needsPort = known->second == Scheme::kUdp || known->second == Scheme::kSrt;
  if (authority.empty() ||
      (needsPort && (colon == std::string::npos || colon + 1 == authority.size()))) {
    return "malformed source '" + source + "': " + scheme + ":// needs a host and a port, as in " +
           scheme + "://239.0.0.1:5000";
  }
  return {};
}

}  // namespace

const std::vector<Option<RelaySettings>>& relayOptionTable() {
  static const std::vector<Option<RelaySettings>> table = makeTable();
  return table;
}

Parsed parseRelaySettings(int argc, char** argv, RelaySettings& settings, Problem& problem,
                          bool& fileProblem) {
  fileProblem = false;
  settings = RelaySettings{};
  const Parsed parsed = parseCommandLine(relayOptionTable(), argc, argv, settings, problem);
  if (parsed != Parsed::kRun) {
    return parsed;
  }
  // Looked at before the source file is read, while settings.source still holds only what the
  // command line gave; a URL from the file is not on show in the list of processes.
  const std::string secret = secretOnCommandLine(settings.source);
  if (!secret.empty()) {
    settings.warnings.push_back(secret);
  }
  // The frame server's reading of a source file, warnings and all.
  if (!settings.sourceFile.empty() &&
      !sourceFromFile(settings.sourceFile, settings.source, settings.warnings, problem)) {
    // Lets the caller tell a source file that failed from a mistake in the options, as both return
    // kError.
    fileProblem = true;
    return Parsed::kError;
  }
  // One problem is reported at a time, the missing source first. A negative port means that none
  // was given, since --port takes 0 to 65535; 0 passes, as a request for a free port.
  // sourceProblem comes last, and its empty answer makes the result kRun.
  if (settings.source.empty()) {
    problem = "no source: give the camera's stream with --source URL or --source-file PATH";
  } else if (settings.port < 0) {
    problem = "no port: give the one that the desktops connect to with --port N";
  } else {
    problem = sourceProblem(settings.source);
  }
  return problem.empty() ? Parsed::kRun : Parsed::kError;
}

Scheme schemeOf(const std::string& source) {
  const std::string scheme = lowerScheme(source);
  for (const auto& [name, kind] : schemes()) {
    if (name == scheme) {
      return kind;
    }
  }
  return Scheme::kUdp;  // not reached: the command line's check knows every scheme
}

std::string relayUsage() {
  return helpText(relayOptionTable(),
                  "Usage: frame-relay --source URL --port N [OPTION]...\n"
                  "Relays one camera's stream to the frame servers of a site's desktops, so that\n"
                  "each starts at the stream's latest keyframe rather than waiting for the next\n"
                  "one. One relay runs for each camera.\n"
                  "\n");
}
