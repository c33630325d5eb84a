// What a site trusts frame-relay with, measured in a network of the job's
// own: a camera that goes away for 8 s and comes back (do the desktops keep
// their connections, and how soon after its return is a desktop's picture
// live again); and a client that never reads for 40 s (are the frames of a
// desktop fed by the same relay still as young as a direct read's, and does
// the relay's memory grow with the stream).
#pragma once

#include <string>

#include "settings.h"

struct RelayTrust {
  std::string problem;
  // The camera away.
  double awayS = 0;
  bool stayedConnected = false;
  double liveAfterReturnS = -1;        // through the relay
  double directLiveAfterReturnS = -1;  // a desktop's server on the multicast stream
  // The client that never reads.
  double stalledForS = 0;
  double directAgeMs = 0;     // p50, a server on the multicast stream
  double throughAgeMs = 0;    // p50, a server through the relay, meanwhile
  double memoryBeforeMb = 0;  // the relay's
  double memoryAfterMb = 0;
  double streamMb = 0;  // what the camera sent meanwhile
  std::string stalledLines;
};

RelayTrust measureRelayTrust(const Settings& settings);
std::string relayTrustSection(const RelayTrust& figures);
