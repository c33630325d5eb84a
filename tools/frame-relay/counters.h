// What the relay counts as it runs: for its status, and for whatever exports
// a relay's figures later. Written by the relay's own threads; each is a
// number that only grows, or a level that stands as it is now.
#pragma once

#include <atomic>
#include <cstdint>

struct RelayCounters {
  // Clients.
  std::atomic<std::int64_t> clientsNow{0};
  std::atomic<std::int64_t> clientsAccepted{0};
  std::atomic<std::int64_t> clientsRefused{0};  // --allow, or past --max-clients
  std::atomic<std::int64_t> clientsSkipped{0};  // moved on to a newer keyframe
  std::atomic<std::int64_t> clientsDropped{0};  // too far behind, or took nothing
  // The stream.
  std::atomic<std::int64_t> bytesIn{0};      // of pictures, as the source sent them
  std::atomic<std::int64_t> bytesQueued{0};  // of MPEG-TS, handed to the clients' sink
  std::atomic<std::int64_t> pictures{0};
  std::atomic<std::int64_t> keyframes{0};
  std::atomic<std::int64_t> sourceOpenings{0};
  std::atomic<std::int64_t> sourceLosses{0};
};
