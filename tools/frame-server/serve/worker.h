// One worker for each viewer that may be served at once: it takes the next
// connection from the acceptor, serves it to its end, and takes the next.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "console.h"
#include "feed.h"
#include "options.h"
#include "serve/acceptor.h"
#include "serve/session.h"
#include "stop.h"

class Worker {
 public:
  Worker(Acceptor& acceptor, const Stop& stop, const Options& options, FrameFeed& feed,
         Console& console, std::FILE* frameLog);
  ~Worker();  // joins: the stop must have been requested
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  const ViewerStats& stats() const { return stats_; }
  bool busy() const { return busy_; }
  std::string client() const;

 private:
  void run();
  void serve(const Acceptor::Connection& connection);

  Acceptor& acceptor_;
  const Stop& stop_;
  const Options& options_;
  FrameFeed& feed_;
  Console& console_;
  std::FILE* frameLog_;
  ViewerStats stats_;
  std::atomic<bool> busy_{false};
  mutable std::mutex mutex_;
  std::string client_;
  std::thread thread_;  // last: starts once everything above is set
};
