/*
 * Hands connections from the thread that accepts them to the workers, with one mutex over the
 * queue and its counts. A connection is counted by opened(), queued by add(), moved out to a
 * worker by next() and given back through done(); one that never reaches a worker leaves through
 * closed(). Workers sleep on slotFreed_, while changed_ is raised for whoever watches the counts,
 * each time after the lock is released.
 */
#include "serve/slot_queue.h"

#include <algorithm>
#include <iterator>

#include "bounds.h"
#include "networks.h"

SlotQueue::SlotQueue(int maxPerHost)
    : maxPerHost_(maxPerHost),
      waitingCounts_(bounds::kMostWaiting, bounds::kMostWaitingPerHost, "viewers") {}

void SlotQueue::opened() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.open;
    ++counts_.opened;
  }
  changed_.raise();
}

void SlotQueue::closed() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    --counts_.open;
  }
  changed_.raise();
}

std::string SlotQueue::add(Connection& connection) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Checked before the move below, so a refused connection is still whole in the caller's hands.
    const HostCounts::Bound bound = waitingCounts_.full(connection.host);
    if (bound != HostCounts::Bound::kNone) {
      return waitingCounts_.inWords(bound);
    }
    waitingCounts_.add(connection.host);
    waiting_.push_back(std::move(connection));
    counts_.waiting = static_cast<int>(waiting_.size());
  }
  slotFreed_.notify_all();
  return {};
}

bool SlotQueue::next(Connection& connection) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Looked at before the queue: after stop(), connections still queued stay there for
    // takeWaiting().
    if (stopping_) {
      return false;
    }
    // The first in the queue whose host is under its limit.
    const auto first = std::find_if(waiting_.begin(), waiting_.end(), [&](const Connection& each) {
      // With maxPerHost_ 2 and two streams running to host A, a queue of A, B yields B, and A
      // keeps its place in front.
      const auto found = streamingByHost_.find(each.host);
      return isLoopback(each.host) || found == streamingByHost_.end() ||
             found->second < maxPerHost_;
    });
    if (first != waiting_.end()) {
      connection = std::move(*first);
      waiting_.erase(first);
      counts_.waiting = static_cast<int>(waiting_.size());
      waitingCounts_.remove(connection.host);
      ++streamingByHost_[connection.host];
      ++counts_.streaming;
      lock.unlock();
      changed_.raise();
      return true;
    }
    slotFreed_.wait(lock);
  }
}

void SlotQueue::done(const Connection& connection) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Of two streams to a host, the first to end leaves 1 and the entry stays; the second reaches
    // 0 and erases it, so the map doesn't grow with every host ever served.
    if (--streamingByHost_[connection.host] <= 0) {
      streamingByHost_.erase(connection.host);
    }
    --counts_.streaming;
  }
  // Takes the mutex itself, so the block above must have released it first.
  closed();
  slotFreed_.notify_all();  // a host under its limit again
}

void SlotQueue::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  slotFreed_.notify_all();
}

std::vector<Connection> SlotQueue::takeWaiting() {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Connection> waiting(std::make_move_iterator(waiting_.begin()),
                                  std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  return waiting;
}

SlotQueue::Counts SlotQueue::counts() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}
