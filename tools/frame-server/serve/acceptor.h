// Takes each connection as it comes, on a thread of its own, and waits on
// all of them at once for their start request, each until --request-timeout
// after it was accepted. Only a connection with a whole, correct request
// waits for a free worker, in the order they came; a host that already has
// --max-per-host viewers streaming waits while the hosts behind it are served.
// Refused at once, with a line, and taking no slot: a host that --allow leaves
// out, and a connection past the bounds (bounds.h). Lines that a flood
// would repeat are summed up (RepeatedLines): refusals, and the lines that
// the workers hand it as their viewers' sessions start and end.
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
#include <utility>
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
  // A worker's line of its viewer's session (its start, its end), of the
  // kind reason names, as RepeatedLines takes it: written by the acceptor's
  // thread, or summed up with the others of its kind from the same host.
  void say(const Connection& connection, const std::string& reason, const std::string& what,
           const std::string& line, Event event);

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

  // The poll's results: the listener's, the stop's and the workers' lines,
  // then one for each greeting from this one on.
  static constexpr std::size_t kFirstGreeting = 3;

  void run();
  // Waits for a connection, a request, a worker's line, a deadline or the stop.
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
  // The workers' lines since the last call, each written or counted.
  void writeSessionLines(Clock::time_point now);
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
  struct SessionLine {
    std::uint32_t host;
    std::string reason;
    std::string what;
    std::string line;
    Event event;
  };
  std::vector<SessionLine> sessionLines_;
  const int said_;  // an eventfd, readable once sessionLines_ has lines
  const int changed_;
  std::thread thread_;  // last: starts once everything above is set
};
