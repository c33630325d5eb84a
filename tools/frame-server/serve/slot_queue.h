// The connections that have their start request, on their way to a slot, and
// the counts of every connection open. Each waits for a free worker in the
// order they came; a host that already has its most viewers streaming waits
// while the hosts behind it are served. Shared by the acceptor's thread,
// which queues, and the workers, which take and give back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "serve/connection.h"
#include "serve/host_counts.h"
#include "wake_up.h"

class SlotQueue {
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

  // maxPerHost: slots streaming to one address at once (not loopback).
  explicit SlotQueue(int maxPerHost);

  // A connection is open, or has closed before it came to a worker.
  void opened();
  void closed();

  // Queues connection for a slot; where the queue is full, leaves it as it
  // is and returns which bound, in words ("64 viewers").
  std::string add(Connection& connection);
  // The next connection for a worker, waiting for one; false once stopped.
  bool next(Connection& connection);
  // The worker is done with connection, now closed: its host has a slot less.
  void done(const Connection& connection);

  // Ends every wait in next(), for good.
  void stop();
  // The connections that still wait, taken out of the queue: for the end.
  std::vector<Connection> takeWaiting();

  Counts counts() const;
  // Raised once the counts have changed; clear it to wait again.
  const WakeUp& changed() const { return changed_; }

 private:
  const int maxPerHost_;
  mutable std::mutex mutex_;
  std::condition_variable slotFreed_;
  bool stopping_ = false;
  std::deque<Connection> waiting_;
  HostCounts waitingCounts_;
  std::map<std::uint32_t, int> streamingByHost_;
  Counts counts_;
  const WakeUp changed_;
};
