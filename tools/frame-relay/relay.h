// The relay: one camera's stream, read all the time and opened again when it
// is lost, muxed into one lasting MPEG-TS stream, and served to every client
// that connects, each from the latest keyframe. One loop on the main thread
// takes the connections, the stop signals and the source's turns, and says
// what happens, in lines summed up per host as the frame server's are.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client_sink.h"
#include "counters.h"
#include "kit.h"
#include "metrics/outlets.h"
#include "muxer.h"
#include "relay_metrics.h"
#include "settings.h"
#include "source_reader.h"

class Relay {
 public:
  explicit Relay(RelaySettings settings);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Listens and starts the clients' end; false, with its line said, if not.
  bool start();
  // Runs until a stop signal; the exit status.
  int run();

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { kOpening, kLive, kLost };
  struct Client {
    std::string name;  // "192.0.2.7:51000"
    std::uint32_t host = 0;
    Clock::time_point since;
    std::uint64_t bytesSent = 0;
    std::uint64_t skipped = 0;
    Clock::time_point lastProgress;  // took something, or had nothing waiting
    bool dropping = false;
  };

  void acceptClients(Clock::time_point now);
  void admit(int fd, const sockaddr_in& peer, Clock::time_point now);
  void sayGone(Clock::time_point now);
  void watchClients(Clock::time_point now);
  // The source's turn: its failures, its silence, its next try.
  void tendSource(Clock::time_point now);
  void openSource(Clock::time_point now);
  void loseSource(const std::string& why, bool refusedLogin, Clock::time_point now);
  void sayLive(Clock::time_point now);
  // On a streaming thread: a picture of the source.
  void onPicture(GstBuffer* picture, GstCaps* caps);
  void updateBounds(Clock::time_point now);
  std::string status(Clock::time_point now);
  void clientLine(const Client& client, const std::string& reason, const std::string& what,
                  const std::string& text, Clock::time_point now, Event event = Event::kInfo);
  // The end of run: the endpoint's thread stopped, the file left as at the exit.
  int stopped();

  const RelaySettings settings_;
  ListenSettings listening_;  // where it listens, as the frame server does
  int port_ = 0;              // where it listens, once it does
  Console console_;
  RepeatedLines<Event> repeats_;
  RelayCounters counters_;
  Stop stop_;  // for the metrics' endpoint
  metrics::Outlets metricsOut_;
  Descriptor listener_;
  Descriptor signals_;
  WakeUp wake_;  // raised on the sink's thread when a client goes

  std::unique_ptr<ClientSink> sink_;
  std::unique_ptr<Muxer> muxer_;
  std::unique_ptr<SourceReader> reader_;
  std::map<int, Client> clients_;

  Phase phase_ = Phase::kOpening;
  bool everLive_ = false;
  std::string why_;  // of the last loss
  Clock::time_point lostSince_;
  Clock::time_point retryAt_;
  Clock::time_point openedAt_;
  std::int64_t bytesSeen_ = 0;  // of this opening, when last looked at
  Clock::time_point bytesAt_;   // when they last grew
  bool waitingSaid_ = false;
  RetryPolicy retry_;

  // Written on the source's streaming thread.
  mutable std::mutex mutex_;
  Clock::time_point lastPicture_;
  bool pictureSinceOpening_ = false;
  std::string picture_;          // what the pictures are, "h264 1920x1080"
  double keyframeInterval_ = 0;  // seconds, 0 while unknown
  GstClockTime lastKeyframeStamp_ = GST_CLOCK_TIME_NONE;
  Clock::time_point lastKeyframeAt_;
  bool keyframeSeen_ = false;
  bool intervalSaid_ = false;

  Clock::time_point statusAt_;
  std::int64_t statusBytes_ = 0;
  double bitRate_ = 0;
  double hardLagS_ = 0;  // the sink's hard bound, as it was last set
};
