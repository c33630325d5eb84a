/*
 * Renders the relay's counters as one text for Prometheus, built afresh at each call.
 * relayMetricsText makes the port label once and hands it down with the writer, so writeSource and
 * writeClients append their families to the same text in a fixed order. The counters are only read
 * here, each by itself, so two numbers in one text may be a moment apart. With running false the
 * up, state and client gauges are forced to 0, while the totals are written as they stand.
 */
#include "relay_metrics.h"

#include <utility>
#include <vector>

#include "metrics/text.h"

#ifndef FRAME_RELAY_VERSION
#error "FRAME_RELAY_VERSION: the project's version, handed over by CMake"
#endif

namespace {

using metrics::TextWriter;

struct Named {
  RelayState state;
  const char* name;
};
// Each entry becomes one series of the state family, so a RelayState left out of this list would
// show as 0 in every series while it holds.
const std::vector<Named> kStates{{RelayState::kOpening, "opening"},
                                 {RelayState::kWaitingForKeyframe, "waiting_for_keyframe"},
                                 {RelayState::kLive, "live"},
                                 {RelayState::kLost, "lost"},
                                 {RelayState::kLoginRefused, "login_refused"}};

// Loads the atomic once and widens it to double, the type that samples take; whole numbers stay
// exact up to 2^53.
template <typename Value>
double value(const std::atomic<Value>& number) {
  return static_cast<double>(number.load());
}

// The relay's own label, and another after it.
TextWriter::Labels with(const TextWriter::Labels& relay, const char* name,
                        const std::string& text) {
  // A copy, because the caller's labels go on to further families: port 5001 with reason stalled
  // gives a series with both, and relay still holds the port alone.
  TextWriter::Labels labels = relay;
  labels.emplace_back(name, text);
  return labels;
}

// A family of one series.
void one(TextWriter& out, const std::string& name, const char* type, const std::string& help,
         double number, const TextWriter::Labels& relay) {
  out.family(name, type, help);
  out.sample(name, number, relay);
}

void writeSource(TextWriter& out, const RelayCounters& counters, const TextWriter::Labels& relay,
                 bool running) {
  // Read once, so that the up gauge and the state series below agree even if the state changes
  // while the text is written.
  const RelayState now = counters.state;
  one(out, "frame_relay_source_up", "gauge", "1 while the source's pictures come.",
      running && now == RelayState::kLive ? 1 : 0, relay);
  out.family("frame_relay_source_state", "gauge",
             "Where the source stands: 1 for its state now, 0 for the others.");
  // For kLost this writes 1 at lost and 0 at the other four; with running false all five are 0.
  for (const Named& state : kStates) {
    out.sample("frame_relay_source_state", running && now == state.state ? 1 : 0,
               with(relay, "state", state.name));
  }
  one(out, "frame_relay_source_opens_total", "counter", "Openings of the source tried.",
      value(counters.sourceOpenings), relay);
  one(out, "frame_relay_source_losses_total", "counter", "Losses of a live source.",
      value(counters.sourceLosses), relay);
  one(out, "frame_relay_source_pictures_total", "counter", "Pictures of the source relayed.",
      value(counters.pictures), relay);
  one(out, "frame_relay_source_keyframes_total", "counter", "Keyframes of the source relayed.",
      value(counters.keyframes), relay);
  one(out, "frame_relay_source_received_bytes_total", "counter",
      "Bytes of the source's video stream received.", value(counters.bytesReceived), relay);
  // Left out while 0, which means that no interval is known yet; a written 0 would pass for a
  // measured one. The two times below are held back likewise, since 0 would read as 1970.
  if (counters.keyframeIntervalS > 0) {
    one(out, "frame_relay_source_keyframe_interval_seconds", "gauge",
        "The stream's time between its last two keyframes.", counters.keyframeIntervalS, relay);
  }
  if (counters.lastKeyframeAt > 0) {
    one(out, "frame_relay_source_last_keyframe_timestamp_seconds", "gauge",
        "When the source's last keyframe came, in Unix time.", counters.lastKeyframeAt, relay);
  }
  if (counters.lastDataAt > 0) {
    one(out, "frame_relay_source_last_data_timestamp_seconds", "gauge",
        "When the source's video stream last gave bytes, in Unix time.", counters.lastDataAt,
        relay);
  }
}

void writeClients(TextWriter& out, const RelayCounters& counters, const TextWriter::Labels& relay,
                  bool running) {
  one(out, "frame_relay_clients", "gauge", "Clients being sent the stream.",
      running ? value(counters.clientsNow) : 0, relay);
  one(out, "frame_relay_client_connections_total", "counter", "Clients' connections accepted.",
      value(counters.clientsAccepted), relay);
  // The header goes out once for both reasons; calling one() for each would repeat it within the
  // family.
  out.family("frame_relay_client_refusals_total", "counter",
             "Connections closed at once, by reason.");
  out.sample("frame_relay_client_refusals_total", value(counters.refusedNotAllowed),
             with(relay, "reason", "not_allowed"));
  out.sample("frame_relay_client_refusals_total", value(counters.refusedTooMany),
             with(relay, "reason", "too_many_clients"));
  one(out, "frame_relay_client_skips_total", "counter",
      "Times a client that fell behind was moved on to a newer keyframe.",
      value(counters.clientsSkipped), relay);
  out.family("frame_relay_client_drops_total", "counter", "Clients let go, by reason.");
  out.sample("frame_relay_client_drops_total", value(counters.droppedStalled),
             with(relay, "reason", "stalled"));
  out.sample("frame_relay_client_drops_total", value(counters.droppedTooSlow),
             with(relay, "reason", "too_slow"));
  one(out, "frame_relay_client_sent_bytes_total", "counter", "Bytes sent to the clients.",
      value(counters.bytesSent), relay);
}

}  // namespace

std::string relayMetricsText(const RelayCounters& counters, int port, bool running) {
  const TextWriter::Labels relay{{"port", std::to_string(port)}};
  TextWriter out;
  // The value is a constant 1; the version sits in a label because a sample's value can only be a
  // number.
  one(out, "frame_relay_build_info", "gauge", "The relay's version, as a label; 1.", 1,
      with(relay, "version", FRAME_RELAY_VERSION));
  one(out, "frame_relay_running", "gauge", "1 while the relay runs; 0 once it has exited.",
      running ? 1 : 0, relay);
  writeSource(out, counters, relay, running);
  writeClients(out, counters, relay, running);
  return out.text();
}
