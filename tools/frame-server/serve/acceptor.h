// Takes each connection as it comes, on a thread of its own. One from a host
// that --allow leaves out is closed at once, with a line, and takes no slot;
// the others wait here, in the order they came, for a free worker. With
// kMostWaiting waiting, no more are taken until one goes on, and the next
// ones wait in the listen queue.
#pragma once

#include <condition_variable>
#include <deque>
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
    std::string peer;  // "192.0.2.7:51000"
  };

  Acceptor(int listener, const Stop& stop, const Options& options, Console& console);
  ~Acceptor();  // joins: the stop must have been requested
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // The next connection for a worker, waiting for one; false on a stop.
  bool next(Connection& connection);

 private:
  static constexpr std::size_t kMostWaiting = 64;
  void run();

  const int listener_;
  const Stop& stop_;
  const Options& options_;
  Console& console_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Connection> waiting_;
  std::thread thread_;  // last: starts once everything above is set
};
