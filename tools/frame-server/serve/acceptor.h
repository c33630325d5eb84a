// Takes each connection as it comes, on a thread of its own, and waits on
// all of them at once for their start request, each until --request-timeout
// after it was accepted. Only a connection with a whole, correct request goes
// on to the slot queue. Refused at once, with a line, and taking no slot: a
// host that --allow leaves out, and a connection past the bounds (bounds.h).
// Lines that a flood would repeat are summed up (RepeatedLines): refusals,
// and the lines that the workers hand it as their viewers' sessions start
// and end.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "metrics/registry.h"
#include "networks.h"
#include "repeats.h"
#include "serve/connection.h"
#include "serve/host_counts.h"
#include "serve/slot_queue.h"
#include "stop.h"
#include "wake_up.h"

// Who may connect, and how a connection comes to a slot.
struct AcceptSettings {
  std::chrono::milliseconds requestTimeout{0};  // from the accept to the whole start request
  bool awaitRequest = true;                     // false: streamed at once, with no request
  std::vector<Network> allow;                   // empty: every host may watch
};

// A connection that has not sent its whole start request yet.
class Greeting {
 public:
  Greeting(Connection connection, std::chrono::steady_clock::time_point deadline)
      : connection_(std::move(connection)), deadline_(deadline) {}

  // What came of the request by now (readable: the socket has something to
  // say): true once it is done, with problem empty for a good request and
  // otherwise saying what was wrong; requestTimeout is for the words.
  bool settled(bool readable, std::chrono::steady_clock::time_point now,
               std::chrono::milliseconds requestTimeout, std::string& problem);

  Connection& connection() { return connection_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

 private:
  Connection connection_;
  std::chrono::steady_clock::time_point deadline_;
  unsigned char got_[2] = {};
  std::size_t have_ = 0;
};

class Acceptor {
 public:
  // Connections with their request go to slots; all must outlive the acceptor.
  Acceptor(int listener, const Stop& stop, AcceptSettings settings, Console& console,
           SlotQueue& slots, metrics::Registry& metrics);
  // Joins (the stop must have been requested), and closes the connections
  // that still wait for a slot, with their lines.
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // A worker's line of its viewer's session (its start, its end), of the
  // kind reason names, as RepeatedLines takes it: written by the acceptor's
  // thread, or summed up with the others of its kind from the same host.
  void say(const Connection& connection, const std::string& reason, const std::string& what,
           const std::string& line, Event event);

 private:
  using Clock = std::chrono::steady_clock;
  // The poll's results: the listener's, the stop's and the workers' lines,
  // then one for each greeting from this one on.
  static constexpr std::size_t kFirstGreeting = 3;
  // A worker's line, on its way to the acceptor's thread.
  struct SessionLine {
    std::uint32_t host;
    std::string reason;
    std::string what;
    std::string line;
    Event event;
  };

  void run();
  // Waits for a connection, a request, a worker's line, a deadline or the stop.
  std::vector<pollfd> waitForActivity(Clock::time_point nextSummary);
  // Reads what the greeting connections sent, and ends those that are done.
  void readRequests(const std::vector<pollfd>& ready, Clock::time_point now);
  void acceptNew(Clock::time_point now);
  // A new connection that came past --allow: greeted, or refused.
  void greet(Connection connection, Clock::time_point now);
  // A connection with its request: to the slot queue, or refused.
  void queueForSlot(Connection connection, Clock::time_point now);
  // Closes a connection that did not get as far as a worker, with its line.
  void refuse(Connection& connection, metrics::Refusal reason, const std::string& what,
              const std::string& line, Clock::time_point now);
  // The stop: every greeting is closed with its line, and the workers' waits end.
  void closeGreetings(Clock::time_point now);
  // The workers' lines since the last call, each written or counted.
  void writeSessionLines(Clock::time_point now);

  const int listener_;
  const Stop& stop_;
  const AcceptSettings settings_;
  Console& console_;
  SlotQueue& slots_;
  metrics::Registry& metrics_;
  // The acceptor's own thread alone touches these.
  RepeatedLines<Event> repeats_;
  std::vector<Greeting> greeting_;
  HostCounts greetingCounts_;
  // Shared with the workers.
  std::mutex linesMutex_;
  std::vector<SessionLine> sessionLines_;
  const WakeUp said_;   // raised once sessionLines_ has lines
  std::thread thread_;  // last: starts once everything above is set
};
