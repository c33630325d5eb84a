// What the relay counts as it runs, for its status and its metrics
// (relay_metrics.h): written by the relay's own threads, each a number that
// only grows or a level that stands as it is now, read from any thread.
#pragma once

#include <atomic>
#include <cstdint>

// Where the relay's source stands; each is a series of frame_relay_source_state.
enum class RelayState { kOpening, kWaitingForKeyframe, kLive, kLost, kLoginRefused };

struct RelayCounters {
  // Clients.
  std::atomic<std::int64_t> clientsNow{0};
  std::atomic<std::int64_t> clientsAccepted{0};
  std::atomic<std::int64_t> refusedNotAllowed{0};  // --allow
  std::atomic<std::int64_t> refusedTooMany{0};     // past --max-clients
  std::atomic<std::int64_t> clientsSkipped{0};     // moved on to a newer keyframe
  std::atomic<std::int64_t> droppedStalled{0};     // took nothing for --send-timeout
  std::atomic<std::int64_t> droppedTooSlow{0};     // past the sink's hard bound
  std::atomic<std::int64_t> bytesSent{0};          // to the clients, as the sink counts them
  // The stream.
  std::atomic<RelayState> state{RelayState::kOpening};
  std::atomic<std::int64_t> bytesReceived{0};  // of the video stream, pictures whole or not
  std::atomic<std::int64_t> bytesIn{0};        // of pictures, as the source sent them
  std::atomic<std::int64_t> pictures{0};
  std::atomic<std::int64_t> keyframes{0};  // relayed, each at the start of a chunk
  std::atomic<std::int64_t> sourceOpenings{0};
  std::atomic<std::int64_t> sourceLosses{0};
  std::atomic<double> keyframeIntervalS{0};  // 0 while unknown
  // Unix times; 0 before the first.
  std::atomic<double> lastKeyframeAt{0};
  std::atomic<double> lastDataAt{0};
};
