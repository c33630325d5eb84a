#include "serve/acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "serve/listener.h"
#include "serve/repeats.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string hostName(std::uint32_t host) {
  char text[INET_ADDRSTRLEN] = "?";
  const in_addr address{htonl(host)};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string hexBytes(const unsigned char* bytes, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", bytes[i]);
    text += byte;
  }
  return text;
}

// A connection that has not sent its whole start request yet.
struct Greeting {
  Acceptor::Connection connection;
  Clock::time_point deadline;
  unsigned char got[sizeof wire::kStartRequest] = {};
  std::size_t have = 0;
};

std::string acceptFailure(int error) {
  std::string text = std::string("accept failed: ") + std::strerror(error);
  if (error == EMFILE || error == ENFILE) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    text += " (at most " + std::to_string(limit.rlim_cur) +
            " descriptors: raise the limit with ulimit -n, or LimitNOFILE= in the service)";
  }
  return text;
}

}  // namespace

Acceptor::Acceptor(int listener, const Stop& stop, const Options& options, Console& console)
    : listener_(listener),
      stop_(stop),
      options_(options),
      console_(console),
      noneLeft_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_(&Acceptor::run, this) {}

Acceptor::~Acceptor() {
  thread_.join();
  close(noneLeft_);
  for (const Connection& connection : waiting_) {
    close(connection.fd);
    console_.line(connection.peer + ": closed before it was served: the server is ending");
  }
}

void Acceptor::run() {
  RepeatedLines repeats(console_);
  std::vector<Greeting> greeting;
  std::map<std::uint32_t, std::size_t> greetingByHost;
  const auto timeout = std::chrono::milliseconds(options_.requestTimeoutMs);
  // Closes a connection that did not get as far as a worker, with its line.
  const auto refuse = [&](const Connection& connection, const std::string& reason,
                          const std::string& what, const std::string& line, Clock::time_point now) {
    close(connection.fd);
    repeats.add(connection.host, reason, hostName(connection.host), what,
                connection.peer + ": " + line, now);
  };
  const auto endGreeting = [&](const Connection& connection, const std::string& problem,
                               const std::string& reason, Clock::time_point now) {
    refuse(connection, reason, "closed: " + reason,
           problem + ", 0 frames sent, 0 skipped, closed by the server", now);
    opened(-1);
  };
  // A connection with its request: to the queue for a worker, or refused.
  const auto enqueue = [&](Connection connection, Clock::time_point now) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t& fromHost = waitingByHost_[connection.host];
    if (waiting_.size() >= kMostWaiting ||
        (!isLoopback(connection.host) && fromHost >= kMostWaitingPerHost)) {
      const bool full = waiting_.size() >= kMostWaiting;
      if (fromHost == 0) {
        waitingByHost_.erase(connection.host);
      }
      lock.unlock();
      opened(-1);
      refuse(connection, "waiting", "refused with viewers waiting for a slot",
             connection.request + ", refused: " +
                 (full ? std::to_string(kMostWaiting) + " viewers"
                       : std::to_string(kMostWaitingPerHost) + " viewers from this host") +
                 " already wait for a slot",
             now);
      return;
    }
    ++fromHost;
    waiting_.push_back(std::move(connection));
    lock.unlock();
    changed_.notify_all();
  };

  std::vector<pollfd> wait;
  Clock::time_point nextSummary = Clock::time_point::max();
  for (;;) {
    // Past the bounds, the next connections wait in the listen queue.
    const bool room = greeting.size() < kMostGreeting;
    wait.assign({{listener_, static_cast<short>(room ? POLLIN : 0), 0}, {stop_.fd(), POLLIN, 0}});
    Clock::time_point wake = nextSummary;
    for (const Greeting& each : greeting) {
      wait.push_back({each.connection.fd, POLLIN, 0});
      wake = std::min(wake, each.deadline);
    }
    int limitMs = -1;
    if (wake != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
      limitMs = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }
    if (poll(wait.data(), wait.size(), limitMs) < 0 && errno != EINTR) {
      continue;
    }
    if ((wait[1].revents & POLLIN) != 0) {
      const Clock::time_point now = Clock::now();
      for (const Greeting& each : greeting) {
        refuse(each.connection, "stop", "closed as the server stopped",
               "the server stopped before a start request came, 0 frames sent, 0 skipped, "
               "closed by the server as it stops",
               now);
      }
      repeats.flush(Clock::time_point::max());
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
      }
      changed_.notify_all();
      return;
    }
    Clock::time_point now = Clock::now();

    // The connections that spoke, or went, or ran out of time.
    std::vector<Greeting> still;
    still.reserve(greeting.size());
    for (std::size_t i = 0; i < greeting.size(); ++i) {
      Greeting& each = greeting[i];
      const Connection& connection = each.connection;
      std::string problem;
      bool done = false;
      if ((wait[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t received =
            recv(connection.fd, each.got + each.have, sizeof each.got - each.have, MSG_DONTWAIT);
        if (received > 0) {
          each.have += static_cast<std::size_t>(received);
          if (each.have == sizeof each.got) {
            done = true;
            if (std::memcmp(each.got, wire::kStartRequest, sizeof each.got) != 0) {
              problem =
                  "wrong start request (" + hexBytes(each.got, each.have) + ", expected 31 00)";
            }
          }
        } else if (received == 0 || (errno != EAGAIN && errno != EINTR)) {
          done = true;
          problem = each.have == 0 ? "the client left before sending a start request"
                                   : "short start request (" + hexBytes(each.got, each.have) +
                                         "), then the client left";
        }
      }
      if (!done && now >= each.deadline) {
        done = true;
        const std::string within = " within " + std::to_string(options_.requestTimeoutMs) + " ms";
        problem = each.have == 0
                      ? "no start request" + within
                      : "short start request (" + hexBytes(each.got, each.have) + ")" + within;
      }
      if (!done) {
        still.push_back(std::move(each));
        continue;
      }
      if (--greetingByHost[connection.host] == 0) {
        greetingByHost.erase(connection.host);
      }
      if (!problem.empty()) {
        endGreeting(connection, problem, "without a good start request", now);
        continue;
      }
      Connection ready = connection;
      ready.request = "start request ok";
      enqueue(std::move(ready), now);
    }
    greeting.swap(still);

    // New connections, as many as came.
    for (int taken = 0; (wait[0].revents & POLLIN) != 0 && taken < 256; ++taken) {
      sockaddr_in peer{};
      socklen_t peerLength = sizeof peer;
      const int fd =
          accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
          repeats.add(0, "accept", "accept", "accept failures", acceptFailure(errno), now);
          // Out of descriptors or memory: let it pass, do not spin.
          stop_.waitFor(std::chrono::milliseconds(100));
        }
        break;
      }
      now = Clock::now();
      Connection connection{fd, describe(peer), ntohl(peer.sin_addr.s_addr), {}};
      if (!allowed(options_, peer)) {
        refuse(connection, "allow", "refused", "refused, not an address that --allow lets in", now);
        continue;
      }
      if (options_.noRequest) {
        connection.request = "no start request awaited";
        opened(+1);
        enqueue(std::move(connection), now);
        continue;
      }
      std::size_t& fromHost = greetingByHost[connection.host];
      if (greeting.size() >= kMostGreeting ||
          (!isLoopback(connection.host) && fromHost >= kMostGreetingPerHost)) {
        const bool full = greeting.size() >= kMostGreeting;
        if (fromHost == 0) {
          greetingByHost.erase(connection.host);
        }
        refuse(connection, "greeting", "refused while its connections had sent no request",
               "refused: " +
                   (full ? std::to_string(kMostGreeting) + " connections"
                         : std::to_string(kMostGreetingPerHost) + " connections from this host") +
                   " have not sent their start request yet",
               now);
        continue;
      }
      ++fromHost;
      opened(+1);
      Greeting fresh;
      fresh.connection = std::move(connection);
      fresh.deadline = now + timeout;
      greeting.push_back(std::move(fresh));
    }
    nextSummary = repeats.flush(Clock::now());
  }
}

bool Acceptor::limited(std::uint32_t host) const {
  if (isLoopback(host)) {
    return false;
  }
  const auto found = streamingByHost_.find(host);
  return found != streamingByHost_.end() && found->second >= options_.maxPerHost;
}

bool Acceptor::next(Connection& connection) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_) {
      return false;
    }
    const auto first = std::find_if(waiting_.begin(), waiting_.end(),
                                    [&](const Connection& each) { return !limited(each.host); });
    if (first != waiting_.end()) {
      connection = std::move(*first);
      waiting_.erase(first);
      if (--waitingByHost_[connection.host] == 0) {
        waitingByHost_.erase(connection.host);
      }
      ++streamingByHost_[connection.host];
      return true;
    }
    changed_.wait(lock);
  }
}

void Acceptor::opened(int change) {
  // In this order, so that whoever sees no connection open sees when the
  // last one closed.
  const auto now = Clock::now().time_since_epoch().count();
  if (change > 0) {
    open_ += change;
    lastChange_ = now;
  } else {
    lastChange_ = now;
    if ((open_ += change) == 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = write(noneLeft_, &one, sizeof one);
    }
  }
}

void Acceptor::done(const Connection& connection) {
  opened(-1);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--streamingByHost_[connection.host] <= 0) {
      streamingByHost_.erase(connection.host);
    }
  }
  changed_.notify_all();  // a host under its limit again
}
