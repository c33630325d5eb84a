// frame-relay: one camera's stream for the frame servers of a site's
// desktops, each started at the stream's latest keyframe.
#include <gst/gst.h>
#include <csignal>

#include <cstdio>

#include "elements.h"
#include "relay.h"
#include "settings.h"

namespace {

// What every source needs, past the elements of its own scheme.
const std::vector<const char*>& elementsNeeded(Scheme scheme) {
  static const std::vector<const char*> udp{
      "udpsrc", "tsdemux", "h264parse", "h265parse", "mpegvideoparse", "mpegtsmux", "multifdsink"};
  static const std::vector<const char*> rtsp{"rtspsrc",    "rtph264depay", "rtph265depay",
                                             "h264parse",  "h265parse",    "mpegtsmux",
                                             "multifdsink"};
  static const std::vector<const char*> srt{
      "srtsrc", "tsdemux", "h264parse", "h265parse", "mpegvideoparse", "mpegtsmux", "multifdsink"};
  static const std::vector<const char*> http{"souphttpsrc", "tsdemux",        "h264parse",
                                             "h265parse",   "mpegvideoparse", "mpegtsmux",
                                             "multifdsink"};
  switch (scheme) {
    case Scheme::kRtsp:
      return rtsp;
    case Scheme::kSrt:
      return srt;
    case Scheme::kHttp:
      return http;
    case Scheme::kUdp:
      break;
  }
  return udp;
}

}  // namespace

int main(int argc, char** argv) {
  // The stop signals are taken by the relay's loop, on every thread.
  const sigset_t stops = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  journal::nameProgram("frame-relay");
  RelaySettings settings;
  Problem problem;
  bool fileProblem = false;
  const Parsed parsed = parseRelaySettings(argc, argv, settings, problem, fileProblem);
  if (parsed == Parsed::kHelp) {
    std::fputs(relayUsage().c_str(), stdout);
    return 0;
  }
  if (fileProblem) {
    sayAtStart(problem);
    return 1;
  }
  if (parsed == Parsed::kError) {
    sayAtStart(problem + " (see frame-relay --help)");
    return 2;
  }
  gst_init(nullptr, nullptr);
  const std::string missing = missingElement(elementsNeeded(schemeOf(settings.source)));
  if (!missing.empty()) {
    sayAtStart(missing);
    return 1;
  }
  Relay relay(std::move(settings));
  if (!relay.start()) {
    return 1;
  }
  return relay.run();
}
