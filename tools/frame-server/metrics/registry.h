// What the server counts for Prometheus: the source's state and its pictures,
// the viewers' connections, frames and bytes, and two histograms. The threads
// where these happen (the live source's, the acceptor's, the workers') note
// them here in atomics, and never wait for a reader; a reader (the endpoint,
// the file) renders them as text on its own thread (text()).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wake_up.h"

namespace metrics {

// Where the source stands; every one is a series of frame_server_source_state.
enum class SourceState {
  kOpening,
  kLive,
  kWaitingForKeyframe,
  kLost,
  kLoginRefused,
  kFrozen,
  kEnded
};

// Why a connection was refused before it was served.
enum class Refusal {
  kNotAllowed,
  kTooManyConnecting,
  kBadRequest,
  kTooManyWaiting,
  kServerStopping
};

// How a viewer's stream ended.
enum class Disconnect { kClientLeft, kDropped, kSourceEnded, kServerStopping, kServerClosed };

// Counts of observations in fixed buckets, added to from any thread.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void observe(double seconds);

  struct Reading {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
  };
  Reading read() const;

 private:
  const std::vector<double> bounds_;
  std::vector<std::atomic<std::uint64_t>> counts_;  // per bucket, the last one past every bound
  std::atomic<std::int64_t> sumNs_{0};
};

// What is read from the server's parts as the text is made.
struct Readings {
  std::int64_t viewers = 0;  // streaming
  std::int64_t waiting = 0;  // with their request, waiting for a slot
};

class Registry {
 public:
  Registry();

  // --- The source.
  void setState(SourceState state);
  SourceState state() const { return state_; }
  void opened() { ++opens_; }
  void lost() { ++losses_; }
  // A picture came (damaged: made from a stream that lost data); Unix time now.
  void picture(bool damaged);
  void received(std::int64_t bytes) { receivedBytes_ += bytes; }
  void keyframeInterval(double seconds);

  // --- The viewers.
  void accepted() { ++connections_; }
  void refused(Refusal reason);
  void disconnected(Disconnect reason);
  void frameSent(double ageSeconds) {
    ++framesSent_;
    frameAge_.observe(ageSeconds);
  }
  void skipped(std::int64_t frames) { framesSkipped_ += frames; }
  void sent(std::int64_t bytes) { sentBytes_ += bytes; }
  void firstFrame(double seconds) { firstFrame_.observe(seconds); }

  // What the server's parts say at the time the text is made.
  void readFrom(std::function<Readings()> read) { read_ = std::move(read); }

  // The text in Prometheus's text format 0.0.4. Running false: as the
  // server leaves it at its exit (not running, no viewer, no source, the
  // counters as they are). The process's standard metrics are the
  // endpoint's to add (metrics/outlets.h).
  std::string text(bool running = true) const;

  // Raised once the source's state has changed; clear it to wait again.
  const WakeUp& changed() const { return changed_; }
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

 private:
  void writeSource(class TextWriter& out, bool running) const;
  void writeViewers(class TextWriter& out, bool running) const;

  std::atomic<SourceState> state_{SourceState::kOpening};
  std::atomic<std::int64_t> opens_{0};
  std::atomic<std::int64_t> losses_{0};
  std::atomic<std::int64_t> frames_{0};
  std::atomic<std::int64_t> damaged_{0};
  std::atomic<std::int64_t> receivedBytes_{0};
  std::atomic<double> keyframeInterval_{0};
  std::atomic<double> lastFrameAt_{0};  // Unix time; 0 before the first picture
  std::atomic<std::int64_t> connections_{0};
  std::vector<std::atomic<std::int64_t>> refusals_;
  std::vector<std::atomic<std::int64_t>> disconnects_;
  std::atomic<std::int64_t> framesSent_{0};
  std::atomic<std::int64_t> framesSkipped_{0};
  std::atomic<std::int64_t> sentBytes_{0};
  Histogram firstFrame_;
  Histogram frameAge_;
  std::function<Readings()> read_;
  const WakeUp changed_;
};

}  // namespace metrics
