#include "options.h"

#include <arpa/inet.h>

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
    "                         camera:N     capture device N\n"
    "                         PATH         a video file or an image\n"
    "  --fit MODE           letterbox (default) or stretch, for other frame sizes\n"
    "  --loop               start a finite source again at its end; without it the\n"
    "                       server closes the connection and exits 0 after the last frame\n"
    "  --fps N              frames a second, paced against a monotonic clock; 0 sends as\n"
    "                       fast as the fastest viewer takes them (default: the file's\n"
    "                       own rate, otherwise 30)\n"
    "  --no-request         stream at once, without waiting for the start request 31 00\n"
    "  --request-timeout MS close a connection whose start request has not come in MS\n"
    "                       milliseconds (default 5000)\n"
    "  --quiet              no status line\n"
    "  --frame-log PATH     write a line 'K NANOSECONDS FRAME PEER' once frame K of a\n"
    "                       connection, the source's frame FRAME, has been sent whole\n"
    "                       (CLOCK_MONOTONIC), for the benchmark\n"
    "  --help               this text\n"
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
    "Exit status: 0 after a finite source has ended, 1 when the source cannot be\n"
    "opened or breaks down or the address cannot be bound, 2 on a bad command line.\n";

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
    } else if (name == "--no-request") {
      ok = flag(options.noRequest);
    } else if (name == "--request-timeout") {
      ok = integer(1, kHourMs, options.requestTimeoutMs);
    } else if (name == "--source") {
      ok = takeValue();
      if (ok && value.empty()) {
        error = "--source needs a source: pattern, raw:PATH, -, camera:N or a file";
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
    } else if (name == "--fps") {
      ok = takeValue();
      if (ok && !parseRate(value, options.fps)) {
        error = "bad value '" + value + "' for --fps: a rate from 0 to 10000 is needed";
        ok = false;
      }
      options.fpsGiven = true;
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
  return ParseOutcome::kRun;
}
