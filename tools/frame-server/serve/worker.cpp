#include "serve/worker.h"

#include "serve/listener.h"

Worker::Worker(Acceptor& acceptor, const Stop& stop, const Options& options, FrameFeed& feed,
               Console& console, std::FILE* frameLog)
    : acceptor_(acceptor),
      stop_(stop),
      options_(options),
      feed_(feed),
      console_(console),
      frameLog_(frameLog),
      thread_(&Worker::run, this) {}

Worker::~Worker() {
  thread_.join();
}

std::string Worker::client() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return client_;
}

void Worker::run() {
  Acceptor::Connection connection;
  while (acceptor_.next(connection)) {
    busy_ = true;
    serve(connection);
    acceptor_.done(connection);
    busy_ = false;
  }
}

void Worker::serve(const Acceptor::Connection& connection) {
  const std::string& peer = connection.peer;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    client_ = peer;
  }
  stats_.framesSent = 0;
  stats_.skipped = 0;
  stats_.bytes = 0;
  setUpViewerSocket(connection.fd, options_, isLoopback(connection.host));
  const SessionOutcome outcome = serveViewer(connection.fd, connection.request, options_, feed_,
                                             peer, stats_, frameLog_, stop_);
  const std::string counts = std::to_string(outcome.framesSent) + " frames sent, " +
                             std::to_string(outcome.skipped) + " skipped";
  if (!outcome.dropped.empty()) {
    console_.line(peer + ": " + outcome.dropped + "; " + counts);
  } else {
    console_.line(peer + ": " + outcome.request + ", " + counts + ", " + outcome.ending);
  }
}
