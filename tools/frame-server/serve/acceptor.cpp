#include "serve/acceptor.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "serve/listener.h"

namespace {

// How often a wait that no descriptor can end looks at the stop.
constexpr std::chrono::milliseconds kStopCheck(50);

}  // namespace

Acceptor::Acceptor(int listener, const Stop& stop, const Options& options, Console& console)
    : listener_(listener),
      stop_(stop),
      options_(options),
      console_(console),
      thread_(&Acceptor::run, this) {}

Acceptor::~Acceptor() {
  thread_.join();
  for (const Connection& connection : waiting_) {
    close(connection.fd);
    console_.line(connection.peer + ": closed before it was served: the server is ending");
  }
}

void Acceptor::run() {
  for (;;) {
    {
      // Full: the next connections wait in the listen queue.
      std::unique_lock<std::mutex> lock(mutex_);
      while (waiting_.size() >= kMostWaiting && !stop_.requested()) {
        changed_.wait_for(lock, kStopCheck);
      }
    }
    pollfd wait[2] = {{listener_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (poll(wait, 2, -1) < 0) {
      continue;  // interrupted
    }
    if ((wait[1].revents & POLLIN) != 0) {
      changed_.notify_all();
      return;
    }
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const int fd =
        accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        console_.line(std::string("accept failed: ") + std::strerror(errno));
        // Out of descriptors or memory: let it pass, do not spin.
        stop_.waitFor(std::chrono::milliseconds(100));
      }
      continue;
    }
    Connection connection{fd, describe(peer)};
    if (!allowed(options_, peer)) {
      close(fd);
      console_.line(connection.peer + ": refused, not an address that --allow lets in");
      continue;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      waiting_.push_back(std::move(connection));
    }
    changed_.notify_one();
  }
}

bool Acceptor::next(Connection& connection) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (waiting_.empty()) {
    if (stop_.requested()) {
      return false;
    }
    changed_.wait_for(lock, kStopCheck);
  }
  connection = std::move(waiting_.front());
  waiting_.pop_front();
  lock.unlock();
  changed_.notify_all();  // room again for the acceptor
  return true;
}
