// One worker for each viewer that may be served at once: it takes the next
// connection from the slot queue, serves it to its end, and takes the next.
// Its lines of the session's start and end go through the acceptor, which
// sums up those that one host's flood repeats.
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "serve/acceptor.h"
#include "serve/session.h"
#include "serve/slot_queue.h"

class Worker {
 public:
  Worker(SlotQueue& slots, Acceptor& acceptor, const SessionContext& context);
  ~Worker();  // joins: the stop must have been requested
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  const ViewerStats& stats() const { return stats_; }
  std::string client() const;

 private:
  void run();
  void serve(Connection& connection);

  SlotQueue& slots_;
  Acceptor& acceptor_;
  const SessionContext& context_;
  ViewerStats stats_;
  mutable std::mutex mutex_;
  std::string client_;
  std::thread thread_;  // last: starts once everything above is set
};
