// Takes each connection as it comes, on a thread of its own, and waits on
// all of them at once for their start request, each until --request-timeout
// after it was accepted. Only a connection with a whole, correct request
// waits for a free worker, in the order they came; a host that already has
// --max-per-host viewers streaming waits while the hosts behind it are served.
// Refused at once, with a line, and taking no slot: a host that --allow leaves
// out, and a connection past the bounds (bounds.h). Lines that a flood
// would repeat are summed up (RepeatedLines).
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "metrics/registry.h"
#include "options.h"
#include "serve/connection.h"
#include "serve/repeats.h"
#include "stop.h"

// Connections in one state, in all and by host, each under a bound; this
// machine's own (loopback) count towards the total only.
class HostCounts {
 public:
  // what names the connections in a refusal: "connections", "viewers".
  HostCounts(std::size_t most, std::size_t mostPerHost, std::string what);

  // Why one more from host would go past a bound ("512 connections", "64
  // connections from this host"), or empty when it would not.
  std::string full(std::uint32_t host) const;
  void add(std::uint32_t host);
  void remove(std::uint32_t host);

 private:
  const std::size_t most_;
  const std::size_t mostPerHost_;
  const std::string what_;
  std::size_t total_ = 0;
  std::map<std::uint32_t, std::size_t> byHost_;
};

class Acceptor {
 public:
  // The connections that came past --allow and are open: waiting for their
  // request, for a slot, or streaming; of them, those that a worker serves;
  // and how many have opened since the start.
  struct Counts {
    int open = 0;
    int streaming = 0;
    int waiting = 0;  // with their request, for a slot
    std::int64_t opened = 0;
  };

  Acceptor(int listener, const Stop& stop, const Options& options, Console& console,
           metrics::Registry& metrics);
  ~Acceptor();  // joins: the stop must have been requested
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // The next connection for a worker, waiting for one; false on a stop.
  bool next(Connection& connection);
  // The worker is done with connection: its host has a slot less.
  void done(const Connection& connection);

  Counts counts() const;
  // Readable once the counts have changed (an eventfd; read it to wait again).
  int changedFd() const { return changed_; }

 private:
  // A connection that has not sent its whole start request yet.
  struct Greeting {
    Connection connection;
    std::chrono::steady_clock::time_point deadline;
    unsigned char got[2] = {};
    std::size_t have = 0;
  };
  using Clock = std::chrono::steady_clock;

  void run();
  // Waits for a connection, a request, a deadline or the stop: the poll's
  // results, first the listener's and the stop's, then one for each greeting.
  std::vector<pollfd> waitForActivity(Clock::time_point nextSummary);
  // Reads what the greeting connections sent, and ends those that are done.
  void readRequests(const std::vector<pollfd>& ready, Clock::time_point now);
  // What came of one greeting's request: true once it is done, with problem
  // empty for a good one.
  bool readRequest(Greeting& greeting, bool readable, Clock::time_point now,
                   std::string& problem) const;
  void acceptNew(Clock::time_point now);
  // A connection with its request: to the queue for a worker, or refused.
  void queueForSlot(Connection connection, Clock::time_point now);
  // Closes a connection that did not get as far as a worker, with its line.
  void refuse(const Connection& connection, metrics::Refusal reason, const std::string& what,
              const std::string& line, Clock::time_point now);
  // The stop: every greeting is closed with its line, and the workers' waits end.
  void closeGreetings(Clock::time_point now);
  void countOpened();
  void countClosed();
  void tellChange() const;

  const int listener_;
  const Stop& stop_;
  const Options& options_;
  Console& console_;
  metrics::Registry& metrics_;
  // The acceptor's own thread alone touches these.
  RepeatedLines repeats_;
  std::vector<Greeting> greeting_;
  HostCounts greetingCounts_;
  // Shared with the workers.
  mutable std::mutex mutex_;
  std::condition_variable slotFreed_;
  bool stopping_ = false;
  std::deque<Connection> waiting_;
  HostCounts waitingCounts_;
  std::map<std::uint32_t, int> streamingByHost_;
  Counts counts_;
  const int changed_;
  std::thread thread_;  // last: starts once everything above is set
};
