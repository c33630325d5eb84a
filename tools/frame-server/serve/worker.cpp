#include "serve/worker.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serve/listener.h"

Worker::Worker(int listener, const Stop& stop, const Options& options, FrameFeed& feed,
               Console& console, std::FILE* frameLog)
    : listener_(listener),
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
  for (;;) {
    pollfd wait[2] = {{listener_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (poll(wait, 2, -1) < 0) {
      continue;  // interrupted
    }
    if ((wait[1].revents & POLLIN) != 0) {
      return;
    }
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    busy_ = true;
    const int connection =
        accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (connection < 0) {
      busy_ = false;
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        console_.line(std::string("accept failed: ") + std::strerror(errno));
        // Out of descriptors or memory: let it pass, do not spin.
        stop_.waitFor(std::chrono::milliseconds(100));
      }
      continue;
    }
    const std::string name = describe(peer);
    if (!allowed(options_, peer)) {
      close(connection);
      busy_ = false;
      console_.line(name + ": refused, not an address that --allow lets in");
      continue;
    }
    serve(connection, name);
    busy_ = false;
  }
}

void Worker::serve(int connection, const std::string& peer) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    client_ = peer;
  }
  stats_.framesSent = 0;
  stats_.skipped = 0;
  stats_.bytes = 0;
  setUpViewerSocket(connection, options_);
  const SessionOutcome outcome =
      serveViewer(connection, options_, feed_, peer, stats_, frameLog_, stop_);
  if (!outcome.dropped.empty()) {
    console_.line(peer + ": " + outcome.dropped);
  }
  console_.line(peer + ": " + outcome.request + ", " + std::to_string(outcome.framesSent) +
                " frames sent, " + std::to_string(outcome.skipped) + " skipped, " +
                outcome.ending);
}
