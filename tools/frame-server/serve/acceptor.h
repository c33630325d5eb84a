// Takes each connection as it comes, on a thread of its own, and waits on
// all of them at once for their start request, each until --request-timeout
// after it was accepted. Only a connection with a whole, correct request
// waits for a free worker, in the order they came; a host that already has
// --max-per-host viewers streaming waits while the hosts behind it are served.
// Refused at once, with a line, and taking no slot: a host that --allow leaves
// out, and a connection past the bounds below. Lines that a flood would repeat
// are summed up (RepeatedLines). This machine's own connections (loopback)
// count towards the totals only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "console.h"
#include "options.h"
#include "stop.h"

class Acceptor {
 public:
  struct Connection {
    int fd = -1;
    std::string peer;        // "192.0.2.7:51000"
    std::uint32_t host = 0;  // the peer's address, host byte order
    std::string request;     // what came of the start request
  };

  // Connections that have not sent their whole start request yet, in all and
  // from one host; connections that wait for a free worker, in all and from
  // one host.
  static constexpr std::size_t kMostGreeting = 512;
  static constexpr std::size_t kMostGreetingPerHost = 64;
  static constexpr std::size_t kMostWaiting = 64;
  static constexpr std::size_t kMostWaitingPerHost = 16;

  Acceptor(int listener, const Stop& stop, const Options& options, Console& console);
  ~Acceptor();  // joins: the stop must have been requested
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // The next connection for a worker, waiting for one; false on a stop.
  bool next(Connection& connection);
  // The worker is done with connection: its host has a slot less.
  void done(const Connection& connection);

  // Whether a connection is open that came past --allow: waiting for its
  // request, for a slot, or streaming. And when the last one opened or
  // closed, for --idle-exit.
  bool anyConnection() const { return open_.load() > 0; }
  // Readable once the last connection has closed (an eventfd; read it to
  // wait again).
  int noneLeftFd() const { return noneLeft_; }
  std::chrono::steady_clock::time_point lastChange() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastChange_.load()));
  }

 private:
  void run();
  bool limited(std::uint32_t host) const;  // under the lock
  void opened(int change);                 // open_ by change, now

  const int listener_;
  const Stop& stop_;
  const Options& options_;
  Console& console_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<Connection> waiting_;
  std::map<std::uint32_t, std::size_t> waitingByHost_;
  std::map<std::uint32_t, int> streamingByHost_;
  std::atomic<int> open_{0};
  const int noneLeft_;
  std::atomic<std::chrono::steady_clock::rep> lastChange_{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  std::thread thread_;  // last: starts once everything above is set
};
