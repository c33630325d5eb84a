// The relay's metrics in Prometheus's text format 0.0.4, made from its
// counters: every name begins frame_relay_, and every series has the label
// port, the port that the desktops connect to, so that the relays of one
// host (one a camera) stay apart in node exporter, which reads all their
// files as one.
#pragma once

#include <string>

#include "counters.h"

// The text of counters for the relay on port; running false: as the relay
// leaves it at its exit (not running, no client, no source, the counters as
// they are).
std::string relayMetricsText(const RelayCounters& counters, int port, bool running = true);
