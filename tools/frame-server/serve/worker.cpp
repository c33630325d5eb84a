/*
 * Runs one thread that serves connections one after another. run() takes each from the slot queue,
 * serve() streams it to its end and reports it, and done() then frees its slot. Meanwhile the
 * status reads stats_ through atomics and client_ under the mutex.
 */
#include "serve/worker.h"

#include "text_helpers.h"

Worker::Worker(SlotQueue& slots, Acceptor& acceptor, const SessionContext& context)
    : slots_(slots), acceptor_(acceptor), context_(context), thread_(&Worker::run, this) {}

Worker::~Worker() {
  // Returns only once next() has given false, which takes SlotQueue::stop(), and any session under
  // way has ended.
  thread_.join();
}

std::string Worker::client() const {
  // Returns a copy made under the lock, as serve() may overwrite the name for the next viewer.
  const std::lock_guard<std::mutex> lock(mutex_);
  return client_;
}

void Worker::run() {
  Connection connection;
  while (slots_.next(connection)) {
    serve(connection);
    slots_.done(connection);
  }
}

void Worker::serve(Connection& connection) {
  const std::string& peer = connection.peer;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    client_ = peer;
  }
  stats_.framesSent = 0;
  stats_.skipped = 0;
  stats_.bytes = 0;
  // A host's sessions that start and end in a flood are summed up, as its refusals are.
  acceptor_.say(connection, "streaming", "started streaming",
                peer + ": streaming (" + connection.request + ")", Event::kViewerConnected);
  const SessionOutcome outcome = serveViewer(connection, stats_, context_);
  context_.metrics.disconnected(outcome.reason);
  const std::string counts = counted(outcome.framesSent, "frame sent", "frames sent") + ", " +
                             std::to_string(outcome.skipped) + " skipped";
  // A non-empty dropped means the server ended the session, and its reason replaces the request
  // and ending in the line.
  if (!outcome.dropped.empty()) {
    acceptor_.say(connection, "ended", "sessions ended",
                  peer + ": " + outcome.dropped + "; " + counts, Event::kViewerDropped);
  } else {
    acceptor_.say(connection, "ended", "sessions ended",
                  peer + ": " + connection.request + ", " + counts + ", " + outcome.ending,
                  Event::kViewerLeft);
  }
}
