#include "options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

const char* const kUsage =
    "Usage: frame-server [OPTION]...\n"
    "Streams raw 960x540 BGR frames (1555200 bytes each, no header) over TCP to\n"
    "several viewers at once. One source feeds them all, on its own clock; each\n"
    "viewer is sent the newest whole frame when it is ready for one, so a slow\n"
    "viewer skips frames and holds back no other.\n"
    "\n"
    "  --bind ADDR          IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N             TCP port to listen on (default 2769)\n"
    "  --max-viewers N      viewers served at once, 1 to 64 (default 8); the next one\n"
    "                       waits until one leaves. Each costs a frame buffer (1.5 MB)\n"
    "  --source SRC         what to send (default pattern):\n"
    "                         pattern      moving bars and a frame counter\n"
    "                         raw:PATH     raw frames from a file, byte for byte\n"
    "                         -            raw frames from standard input\n"
    "                         camera:N     capture device N, or camera:/dev/videoN\n"
    "                         URL          a live stream: rtsp://, rtsps://, http://,\n"
    "                                      https://, udp:// (multicast too), rtp://,\n"
    "                                      srt://, tcp:// and the other protocols of\n"
    "                                      FFmpeg's libavformat\n"
    "                         PATH         a video file or an image\n"
    "  --fit MODE           letterbox (default) or stretch, for other frame sizes\n"
    "  --loop               start a finite source again at its end; without it the\n"
    "                       server closes the connection and exits 0 after the last frame\n"
    "  --wait-for-source    a source that is missing at the start (a camera not plugged\n"
    "                       in, a file not there yet, a stream not up) is waited for and\n"
    "                       tried again after 1, 2, 4 ... at most 30 s, with a line when\n"
    "                       it comes, rather than an error; for a service. A malformed\n"
    "                       source or option is still an error at once\n"
    "  --fps N              frames a second, paced against a monotonic clock; 0 sends as\n"
    "                       fast as the fastest viewer takes them (default: a file's own\n"
    "                       timestamps, otherwise 30). For a live source, a ceiling:\n"
    "                       frames that come faster are dropped evenly (default: none;\n"
    "                       30 for raw input)\n"
    "  --no-request         stream at once, without waiting for the start request 31 00\n"
    "  --request-timeout MS close a connection whose start request has not come in MS\n"
    "                       milliseconds (default 5000)\n"
    "  --quiet              no status\n"
    "  --status-every S     the status every S seconds (default: 1 on a terminal,\n"
    "                       otherwise 60, as for a journal)\n"
    "  --idle-exit S        exit 0 once no viewer has been connected for S seconds\n"
    "                       (default: never); for a server that systemd starts on a\n"
    "                       viewer's connection (frame-server.socket)\n"
    "  --frame-log PATH     write a line 'K NANOSECONDS FRAME PEER' once frame K of a\n"
    "                       connection, the source's frame FRAME, has been sent whole\n"
    "                       (CLOCK_MONOTONIC), for the benchmark\n"
    "  --help               this text\n"
    "\n"
    "Live sources (a URL, a camera, or raw input with --live) are read all the time,\n"
    "whether anyone watches or not, and each viewer is sent the newest frame. A live\n"
    "source that ends, fails or falls silent is opened again every second for its\n"
    "first 5 minutes lost (a camera that restarts is live again within seconds),\n"
    "then after 2, 4 ... at most 30 s, while the viewers keep their connections:\n"
    "  --live               read raw input (- or raw:PATH) as a live source\n"
    "  --rtsp-transport T   tcp (default: passes firewalls, loses no packets) or udp\n"
    "  --source-timeout S   a source that sends nothing for S seconds, or nothing that\n"
    "                       decodes to a picture, is lost (default 5)\n"
    "  --damaged MODE       pictures of a stream that lost data (smeared until its next\n"
    "                       keyframe): show (default) sends them as they come; hold\n"
    "                       keeps the last whole picture until a whole one comes\n"
    "  --give-up-after S    exit 1 once the source has been lost for S seconds\n"
    "                       (default: never)\n"
    "\n"
    "Viewers on a network:\n"
    "  --allow CIDR[,CIDR...]  only these hosts may watch, as in 192.0.2.0/24; others\n"
    "                       are refused at once (default: every host that can reach\n"
    "                       the address)\n"
    "  --send-timeout S     drop a viewer that has not taken the whole of a frame in S\n"
    "                       seconds: asleep, stopped, gone or hostile (default 10)\n"
    "  --max-per-host N     at most N viewers streaming to one address, 1 to 64\n"
    "                       (default: half of --max-viewers); the next ones from it\n"
    "                       wait while other hosts are served. This machine's own\n"
    "                       viewers (127.0.0.0/8) are not limited\n"
    "A connection has --request-timeout from its accept to send its start request.\n"
    "At most 512 connections wait for theirs (64 from one host), and at most 64\n"
    "viewers wait for a slot (16 from one host); one past these is refused at once,\n"
    "with a line. Lines that repeat for one host and reason are written once, then\n"
    "summed up every 10 s.\n"
    "\n"
    "Test aids, for each connection on its own (BYTES count every byte sent on the\n"
    "connection, the prefix included):\n"
    "  --frames N           send N frames, then close the connection\n"
    "  --chunk BYTES        send each frame in pieces of BYTES\n"
    "  --pause MS           wait MS milliseconds after each piece\n"
    "  --prefix BYTES       send BYTES bytes of 0xFF before the first frame\n"
    "  --close-after BYTES  close the connection (FIN) after BYTES bytes\n"
    "  --reset-after BYTES  reset the connection (RST) once BYTES bytes have arrived\n"
    "  --stall-after BYTES  stop sending after BYTES bytes, keep the connection open\n"
    "\n"
    "A socket that systemd hands over (frame-server.socket, LISTEN_FDS) is taken in\n"
    "place of --bind and --port.\n"
    "\n"
    "SIGTERM, SIGINT or SIGHUP (a closed terminal) stops the server: each connection\n"
    "is ended, with its line, and the server exits 0.\n"
    "Exit status: 0 after a finite source has ended or on a stop; 1 when the source\n"
    "cannot be opened, gave no frame, breaks down or was given up on, or the address\n"
    "cannot be bound; 2 on a bad command line.\n";

namespace {

bool parseInteger(const std::string& text, std::int64_t low, std::int64_t high,
                  std::int64_t& value) {
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0])) == 0) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) {
    return false;
  }
  value = parsed;
  return true;
}

// A number of seconds from low to high, fractions allowed.
bool parseSeconds(const std::string& text, double low, double high, double& value) {
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0])) == 0) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < low || parsed > high) {
    return false;
  }
  value = parsed;
  return true;
}

// "192.0.2.0/24,198.51.100.7": blocks of addresses; a bare address is one host.
bool parseNetworks(const std::string& text, std::vector<Network>& networks, std::string& wrong,
                   std::vector<std::string>& warnings) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    const std::string item = text.substr(from, comma == std::string::npos ? comma : comma - from);
    const std::size_t slash = item.find('/');
    const std::string host = item.substr(0, slash);
    std::int64_t bits = 32;
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1 ||
        (slash != std::string::npos && !parseInteger(item.substr(slash + 1), 0, 32, bits))) {
      wrong = item;
      return false;
    }
    Network network;
    network.mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    network.address = ntohl(address.s_addr) & network.mask;
    if (network.address != ntohl(address.s_addr)) {
      char block[INET_ADDRSTRLEN] = "?";
      const in_addr start{htonl(network.address)};
      inet_ntop(AF_INET, &start, block, sizeof block);
      warnings.push_back("--allow " + item + " has host bits set: taken as " + block + "/" +
                         std::to_string(bits));
    }
    networks.push_back(network);
    if (comma == std::string::npos) {
      return true;
    }
    from = comma + 1;
  }
}

bool parseRate(const std::string& text, double& value) {
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0])) == 0) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < 0 || parsed > 10000) {
    return false;
  }
  value = parsed;
  return true;
}

}  // namespace

ParseOutcome parseOptions(int argc, char** argv, Options& options, std::string& error) {
  constexpr std::int64_t kHourMs = std::int64_t{3600} * 1000;
  const std::int64_t kMaxBytes = std::numeric_limits<std::int64_t>::max() / 2;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::string value;
    bool hasValue = false;
    const auto equals = name.find('=');
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      hasValue = true;
    }
    auto flag = [&](bool& target) {
      if (hasValue) {
        error = "option " + name + " takes no value";
        return false;
      }
      target = true;
      return true;
    };
    auto takeValue = [&]() {
      if (hasValue) {
        return true;
      }
      if (i + 1 >= argc) {
        error = "option " + name + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    auto integer = [&](std::int64_t low, std::int64_t high, auto& target) {
      if (!takeValue()) {
        return false;
      }
      std::int64_t parsed = 0;
      if (!parseInteger(value, low, high, parsed)) {
        error = "bad value '" + value + "' for " + name + ": a whole number from " +
                std::to_string(low) + " to " + std::to_string(high) + " is needed";
        return false;
      }
      target = static_cast<std::remove_reference_t<decltype(target)>>(parsed);
      return true;
    };

    if (name == "--help" || name == "-h") {
      return ParseOutcome::kHelp;
    }
    bool ok = true;
    if (name == "--bind") {
      ok = takeValue();
      in_addr address{};
      if (ok && inet_pton(AF_INET, value.c_str(), &address) != 1) {
        error = "bad value '" + value + "' for --bind: an IPv4 address such as 127.0.0.1 is needed";
        ok = false;
      }
      options.bind = value;
    } else if (name == "--port") {
      ok = integer(0, 65535, options.port);
    } else if (name == "--max-viewers") {
      ok = integer(1, 64, options.maxViewers);
    } else if (name == "--max-per-host") {
      ok = integer(1, 64, options.maxPerHost);
    } else if (name == "--no-request") {
      ok = flag(options.noRequest);
    } else if (name == "--request-timeout") {
      ok = integer(1, kHourMs, options.requestTimeoutMs);
    } else if (name == "--source") {
      ok = takeValue();
      if (ok && value.empty()) {
        error = "--source needs a source: pattern, raw:PATH, -, camera:N, a URL or a file";
        ok = false;
      }
      options.source = value;
    } else if (name == "--fit") {
      ok = takeValue();
      if (ok && value != "letterbox" && value != "stretch") {
        error = "bad value '" + value + "' for --fit: letterbox or stretch is needed";
        ok = false;
      }
      options.stretch = value == "stretch";
    } else if (name == "--loop") {
      ok = flag(options.loop);
    } else if (name == "--wait-for-source") {
      ok = flag(options.waitForSource);
    } else if (name == "--fps") {
      ok = takeValue();
      if (ok && !parseRate(value, options.fps)) {
        error = "bad value '" + value + "' for --fps: a rate from 0 to 10000 is needed";
        ok = false;
      }
      options.fpsGiven = true;
    } else if (name == "--live") {
      ok = flag(options.live);
    } else if (name == "--rtsp-transport") {
      ok = takeValue();
      if (ok && value != "tcp" && value != "udp") {
        error = "bad value '" + value + "' for --rtsp-transport: tcp or udp is needed";
        ok = false;
      }
      options.rtspTransport = value;
    } else if (name == "--damaged") {
      ok = takeValue();
      if (ok && value != "show" && value != "hold") {
        error = "bad value '" + value + "' for --damaged: show or hold is needed";
        ok = false;
      }
      options.holdDamaged = value == "hold";
    } else if (name == "--source-timeout" || name == "--give-up-after" ||
               name == "--send-timeout" || name == "--status-every" || name == "--idle-exit") {
      double& target = name == "--source-timeout"  ? options.sourceTimeoutS
                       : name == "--give-up-after" ? options.giveUpAfterS
                       : name == "--send-timeout"  ? options.sendTimeoutS
                       : name == "--idle-exit"     ? options.idleExitS
                                                   : options.statusEveryS;
      const double low = name == "--give-up-after" || name == "--idle-exit" ? 1 : 0.1;
      ok = takeValue();
      if (ok && !parseSeconds(value, low, 86400, target)) {
        error = "bad value '" + value + "' for " + name + ": a number of seconds from " +
                (low == 1 ? "1" : "0.1") + " to 86400 is needed";
        ok = false;
      }
    } else if (name == "--allow") {
      ok = takeValue();
      std::string wrong;
      if (ok && !parseNetworks(value, options.allow, wrong, options.warnings)) {
        error = "bad value '" + wrong + "' in --allow: an IPv4 address or block such as " +
                "192.0.2.0/24 is needed, several separated by commas";
        ok = false;
      }
    } else if (name == "--frame-log") {
      ok = takeValue();
      options.frameLog = value;
    } else if (name == "--quiet") {
      ok = flag(options.quiet);
    } else if (name == "--frames") {
      ok = integer(0, kMaxBytes, options.frames);
    } else if (name == "--chunk") {
      ok = integer(1, kMaxBytes, options.chunk);
    } else if (name == "--pause") {
      ok = integer(0, kHourMs, options.pauseMs);
    } else if (name == "--prefix") {
      ok = integer(0, 1 << 30, options.prefix);
    } else if (name == "--close-after") {
      ok = integer(0, kMaxBytes, options.closeAfter);
    } else if (name == "--reset-after") {
      ok = integer(0, kMaxBytes, options.resetAfter);
    } else if (name == "--stall-after") {
      ok = integer(0, kMaxBytes, options.stallAfter);
    } else {
      error = "unknown option '" + std::string(argv[i]) + "'";
      ok = false;
    }
    if (!ok) {
      return ParseOutcome::kError;
    }
  }
  if (options.maxPerHost == 0) {
    options.maxPerHost = std::max(1, options.maxViewers / 2);
  }
  return ParseOutcome::kRun;
}
