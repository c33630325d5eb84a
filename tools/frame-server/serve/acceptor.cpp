#include "serve/acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bounds.h"
#include "serve/listener.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

// Connections taken from the listen queue in one wake, so that a flood does
// not keep the requests of those already taken from being read.
constexpr int kAcceptsPerWake = 256;
// The longest the poll waits with nothing due: it wakes for a deadline or an event anyway.
constexpr std::chrono::milliseconds kLongestPoll{60000};
// After an accept fails for want of descriptors or memory: a pause, not a spin.
constexpr std::chrono::milliseconds kPauseAfterFailedAccept{100};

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

// When a connection just accepted came: TCP_INFO says how long ago it last
// had data (its request) or, with none yet, its handshake, which for one that
// waited in the listen queue was before now.
Clock::time_point cameAt(int fd, Clock::time_point now) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return now;
  }
  return now - std::chrono::milliseconds(info.tcpi_last_data_recv);
}

// What the metrics call a refusal, by the kind that the summed-up lines have.
const char* kindOf(metrics::Refusal reason) {
  switch (reason) {
    case metrics::Refusal::kNotAllowed:
      return "allow";
    case metrics::Refusal::kTooManyConnecting:
      return "greeting";
    case metrics::Refusal::kBadRequest:
      return "request";
    case metrics::Refusal::kTooManyWaiting:
      return "waiting";
    case metrics::Refusal::kServerStopping:
      break;
  }
  return "stop";
}

}  // namespace

HostCounts::HostCounts(std::size_t most, std::size_t mostPerHost, std::string what)
    : most_(most), mostPerHost_(mostPerHost), what_(std::move(what)) {}

std::string HostCounts::full(std::uint32_t host) const {
  if (total_ >= most_) {
    return std::to_string(most_) + " " + what_;
  }
  const auto found = byHost_.find(host);
  if (!isLoopback(host) && found != byHost_.end() && found->second >= mostPerHost_) {
    return std::to_string(mostPerHost_) + " " + what_ + " from this host";
  }
  return {};
}

void HostCounts::add(std::uint32_t host) {
  ++total_;
  ++byHost_[host];
}

void HostCounts::remove(std::uint32_t host) {
  --total_;
  if (--byHost_[host] == 0) {
    byHost_.erase(host);
  }
}

Acceptor::Acceptor(int listener, const Stop& stop, const Options& options, Console& console,
                   metrics::Registry& metrics)
    : listener_(listener),
      stop_(stop),
      options_(options),
      console_(console),
      metrics_(metrics),
      repeats_(console),
      greetingCounts_(bounds::kMostGreeting, bounds::kMostGreetingPerHost, "connections"),
      waitingCounts_(bounds::kMostWaiting, bounds::kMostWaitingPerHost, "viewers"),
      said_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      changed_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_(&Acceptor::run, this) {}

Acceptor::~Acceptor() {
  thread_.join();
  // The workers, joined before this, handed over their last lines.
  writeSessionLines(Clock::now());
  repeats_.flush(Clock::time_point::max());
  close(said_);
  close(changed_);
  for (const Connection& connection : waiting_) {
    close(connection.fd);
    metrics_.refused(metrics::Refusal::kServerStopping);
    console_.line(connection.peer + ": closed before it was served: the server is ending",
                  Event::kViewerRefused);
  }
}

void Acceptor::run() {
  Clock::time_point nextSummary = Clock::time_point::max();
  for (;;) {
    const std::vector<pollfd> ready = waitForActivity(nextSummary);
    if ((ready[1].revents & POLLIN) != 0) {
      closeGreetings(Clock::now());
      return;
    }
    readRequests(ready, Clock::now());
    if ((ready[0].revents & POLLIN) != 0) {
      acceptNew(Clock::now());
    }
    if ((ready[2].revents & POLLIN) != 0) {
      writeSessionLines(Clock::now());
    }
    nextSummary = repeats_.flush(Clock::now());
  }
}

std::vector<pollfd> Acceptor::waitForActivity(Clock::time_point nextSummary) {
  // Past the bound, the next connections wait in the listen queue.
  const bool room = greeting_.size() < bounds::kMostGreeting;
  std::vector<pollfd> wait{{listener_, static_cast<short>(room ? POLLIN : 0), 0},
                           {stop_.fd(), POLLIN, 0},
                           {said_, POLLIN, 0}};
  Clock::time_point wake = nextSummary;
  for (const Greeting& each : greeting_) {
    wait.push_back({each.connection.fd, POLLIN, 0});
    wake = std::min(wake, each.deadline);
  }
  int limitMs = -1;
  if (wake != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
    limitMs = static_cast<int>(std::clamp<long long>(left, 0, kLongestPoll.count()));
  }
  if (poll(wait.data(), wait.size(), limitMs) < 0) {
    for (pollfd& each : wait) {
      each.revents = 0;  // interrupted: nothing is ready, the loop comes round again
    }
  }
  return wait;
}

bool Acceptor::readRequest(Greeting& greeting, bool readable, Clock::time_point now,
                           std::string& problem) const {
  const int fd = greeting.connection.fd;
  if (readable) {
    const ssize_t received =
        recv(fd, greeting.got + greeting.have, sizeof greeting.got - greeting.have, MSG_DONTWAIT);
    if (received > 0) {
      greeting.have += static_cast<std::size_t>(received);
      if (greeting.have < sizeof greeting.got) {
        return false;
      }
      if (std::memcmp(greeting.got, wire::kStartRequest, sizeof greeting.got) != 0) {
        problem =
            "wrong start request (" + hexBytes(greeting.got, greeting.have) + ", expected 31 00)";
      }
      return true;
    }
    if (received == 0 || (errno != EAGAIN && errno != EINTR)) {
      problem = greeting.have == 0
                    ? "the client left before sending a start request"
                    : "short start request (" + hexBytes(greeting.got, greeting.have) +
                          "), then the client left";
      return true;
    }
  }
  if (now < greeting.deadline) {
    return false;
  }
  const std::string within = " within " + std::to_string(options_.requestTimeoutMs) + " ms";
  problem = greeting.have == 0
                ? "no start request" + within
                : "short start request (" + hexBytes(greeting.got, greeting.have) + ")" + within;
  return true;
}

void Acceptor::readRequests(const std::vector<pollfd>& ready, Clock::time_point now) {
  std::vector<Greeting> still;
  still.reserve(greeting_.size());
  for (std::size_t i = 0; i < greeting_.size(); ++i) {
    Greeting& each = greeting_[i];
    std::string problem;
    const bool readable = (ready[i + kFirstGreeting].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (!readRequest(each, readable, now, problem)) {
      still.push_back(std::move(each));
      continue;
    }
    greetingCounts_.remove(each.connection.host);
    if (!problem.empty()) {
      const std::string reason = "without a good start request";
      refuse(each.connection, metrics::Refusal::kBadRequest, "closed: " + reason,
             problem + ", 0 frames sent, 0 skipped, closed by the server", now);
      countClosed();
      continue;
    }
    Connection connection = each.connection;
    connection.request = "start request ok";
    queueForSlot(std::move(connection), now);
  }
  greeting_.swap(still);
}

void Acceptor::acceptNew(Clock::time_point now) {
  for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const int fd =
        accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        repeats_.add(0, "accept", "accept", "accept failures", acceptFailure(errno), now,
                     Event::kError);
        stop_.waitFor(kPauseAfterFailedAccept);
      }
      return;
    }
    now = Clock::now();
    metrics_.accepted();
    Connection connection{
        fd, addressAndPort(peer), ntohl(peer.sin_addr.s_addr), {}, cameAt(fd, now)};
    if (!allowed(options_, peer)) {
      refuse(connection, metrics::Refusal::kNotAllowed, "refused",
             "refused, not an address that --allow lets in", now);
      continue;
    }
    if (options_.noRequest) {
      connection.request = "no start request awaited";
      countOpened();
      queueForSlot(std::move(connection), now);
      continue;
    }
    const std::string full = greetingCounts_.full(connection.host);
    if (!full.empty()) {
      refuse(connection, metrics::Refusal::kTooManyConnecting,
             "refused while its connections had sent no request",
             "refused: " + full + " have not sent their start request yet", now);
      continue;
    }
    greetingCounts_.add(connection.host);
    countOpened();
    Greeting fresh;
    fresh.connection = std::move(connection);
    fresh.deadline = now + std::chrono::milliseconds(options_.requestTimeoutMs);
    greeting_.push_back(std::move(fresh));
  }
}

void Acceptor::queueForSlot(Connection connection, Clock::time_point now) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::string full = waitingCounts_.full(connection.host);
  if (!full.empty()) {
    lock.unlock();
    countClosed();
    refuse(connection, metrics::Refusal::kTooManyWaiting, "refused with viewers waiting for a slot",
           connection.request + ", refused: " + full + " already wait for a slot", now);
    return;
  }
  waitingCounts_.add(connection.host);
  waiting_.push_back(std::move(connection));
  counts_.waiting = static_cast<int>(waiting_.size());
  lock.unlock();
  slotFreed_.notify_all();
}

void Acceptor::refuse(const Connection& connection, metrics::Refusal reason,
                      const std::string& what, const std::string& line, Clock::time_point now) {
  close(connection.fd);
  metrics_.refused(reason);
  repeats_.add(connection.host, kindOf(reason), hostName(connection.host), what,
               connection.peer + ": " + line, now, Event::kViewerRefused);
}

void Acceptor::closeGreetings(Clock::time_point now) {
  for (const Greeting& each : greeting_) {
    refuse(each.connection, metrics::Refusal::kServerStopping, "closed as the server stopped",
           "the server stopped before a start request came, 0 frames sent, 0 skipped, "
           "closed by the server as it stops",
           now);
  }
  repeats_.flush(Clock::time_point::max());
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  slotFreed_.notify_all();
}

bool Acceptor::next(Connection& connection) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_) {
      return false;
    }
    // The first in the queue whose host is under its limit.
    const auto first = std::find_if(waiting_.begin(), waiting_.end(), [&](const Connection& each) {
      const auto found = streamingByHost_.find(each.host);
      return isLoopback(each.host) || found == streamingByHost_.end() ||
             found->second < options_.maxPerHost;
    });
    if (first != waiting_.end()) {
      connection = std::move(*first);
      waiting_.erase(first);
      counts_.waiting = static_cast<int>(waiting_.size());
      waitingCounts_.remove(connection.host);
      ++streamingByHost_[connection.host];
      ++counts_.streaming;
      lock.unlock();
      tellChange();
      return true;
    }
    slotFreed_.wait(lock);
  }
}

void Acceptor::done(const Connection& connection) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--streamingByHost_[connection.host] <= 0) {
      streamingByHost_.erase(connection.host);
    }
    --counts_.streaming;
  }
  countClosed();
  slotFreed_.notify_all();  // a host under its limit again
}

void Acceptor::say(const Connection& connection, const std::string& reason, const std::string& what,
                   const std::string& line, Event event) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    sessionLines_.push_back(SessionLine{connection.host, reason, what, line, event});
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(said_, &one, sizeof one);
}

void Acceptor::writeSessionLines(Clock::time_point now) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t taken = read(said_, &count, sizeof count);
  std::vector<SessionLine> lines;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines.swap(sessionLines_);
  }
  for (const SessionLine& each : lines) {
    repeats_.add(each.host, each.reason, hostName(each.host), each.what, each.line, now,
                 each.event);
  }
}

Acceptor::Counts Acceptor::counts() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

void Acceptor::countOpened() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.open;
    ++counts_.opened;
  }
  tellChange();
}

void Acceptor::countClosed() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    --counts_.open;
  }
  tellChange();
}

void Acceptor::tellChange() const {
  const std::uint64_t one = 1;
  // A full counter is readable already; nothing else can fail here.
  [[maybe_unused]] const ssize_t written = write(changed_, &one, sizeof one);
}
