// Takes each connection as it comes, on a thread of its own, and waits on
// all of them at once for their start request, each until --request-timeout
// after it was accepted. Only a connection with a whole, correct request goes
// on to the slot queue. Refused at once, with a line, and taking no slot: a
// host that --allow leaves out, and a connection past the bounds (bounds.h).
// Lines that a flood would repeat are summed up (RepeatedLines).
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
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

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  // Waits for a connection, a request, a deadline or the stop: the poll's
  // results, first the listener's and the stop's, then one for each greeting.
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
  std::thread thread_;  // last: starts once everything above is set
};
