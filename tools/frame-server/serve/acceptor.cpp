/*
 * Accepts connections, reads their start requests and queues the good ones for a slot, all on one
 * thread around a single poll. A new connection is checked against the allowed networks, then held
 * as a greeting until its request is whole, wrong or late, unless no request is awaited. Refusals
 * and the lines that other threads hand to say() go through repeats_, which this thread alone uses
 * while it runs, so it needs no lock. On a stop the greetings are closed and the slots stopped;
 * the destructor joins the thread before it writes what is left.
 */
#include "serve/acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bounds.h"
#include "poll_timeout.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

// Connections taken from the listen queue in one wake, so that a flood does
// not keep the requests of those already taken from being read.
constexpr int kAcceptsPerWake = 256;
// After an accept fails for want of descriptors or memory: a pause, not a spin.
constexpr std::chrono::milliseconds kPauseAfterFailedAccept{100};

// The bytes 0x31 and 0x00 give "31 00". Four chars hold the space, two digits and the terminator.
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

// True once the greeting is decided, with problem left empty for a good request; false while it
// must still wait. A request may come in pieces, have_ counting what has arrived.
bool Greeting::settled(bool readable, Clock::time_point now,
                       std::chrono::milliseconds requestTimeout, std::string& problem) {
  if (readable) {
    // The accepted socket is a blocking one, so MSG_DONTWAIT keeps one slow client from holding up
    // the others. The length is never 0, since a full buffer settles the greeting, so a result of
    // 0 does mean the client left.
    const ssize_t received =
        recv(connection_.fd.get(), got_ + have_, sizeof got_ - have_, MSG_DONTWAIT);
    if (received > 0) {
      have_ += static_cast<std::size_t>(received);
      if (have_ < sizeof got_) {
        return false;
      }
      if (std::memcmp(got_, wire::kStartRequest, sizeof got_) != 0) {
        problem = "wrong start request (" + hexBytes(got_, have_) + ", expected 31 00)";
      }
      return true;
    }
    // EAGAIN and EINTR fall through to the deadline, as if nothing had been readable.
    if (received == 0 || (errno != EAGAIN && errno != EINTR)) {
      problem = have_ == 0
                    ? "the client left before sending a start request"
                    : "short start request (" + hexBytes(got_, have_) + "), then the client left";
      return true;
    }
  }
  if (now < deadline_) {
    return false;
  }
  const std::string within = " within " + std::to_string(requestTimeout.count()) + " ms";
  problem = have_ == 0 ? "no start request" + within
                       : "short start request (" + hexBytes(got_, have_) + ")" + within;
  return true;
}

// The thread starts in the initialiser list, so run() may be under way before the constructor
// returns: the members it uses must be declared before thread_.
Acceptor::Acceptor(int listener, const Stop& stop, AcceptSettings settings, Console& console,
                   SlotQueue& slots, metrics::Registry& metrics)
    : listener_(listener),
      stop_(stop),
      settings_(std::move(settings)),
      console_(console),
      slots_(slots),
      metrics_(metrics),
      repeats_([&console](const std::string& line, Event event) { console.line(line, event); },
               kRepeatedLinesWindow),
      greetingCounts_(bounds::kMostGreeting, bounds::kMostGreetingPerHost, "connections"),
      thread_(&Acceptor::run, this) {}

Acceptor::~Acceptor() {
  thread_.join();
  // The workers, joined before this, handed over their last lines.
  writeSessionLines(Clock::now());
  // A time past every window writes out the summaries still held back; nothing will come later to
  // do so.
  repeats_.flush(Clock::time_point::max());
  for (Connection& connection : slots_.takeWaiting()) {
    connection.fd.reset();
    metrics_.refused(metrics::Refusal::kServerStopping);
    console_.line(connection.peer + ": closed before it was served: the server is ending",
                  Event::kViewerRefused);
  }
}

void Acceptor::run() {
  Clock::time_point nextSummary = Clock::time_point::max();
  for (;;) {
    const std::vector<pollfd> ready = waitForActivity(nextSummary);
    // The stop is looked at first, so no request is read and no connection accepted once it is
    // seen.
    if ((ready[1].revents & POLLIN) != 0) {
      closeGreetings(Clock::now());
      return;
    }
    // Must come before acceptNew: ready matches greeting_ by position, and accepting appends
    // greetings that this poll knew nothing of.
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
  // The order is fixed: run() reads the listener, the stop and the session lines at 0, 1 and 2,
  // and readRequests finds the greetings from kFirstGreeting on. With no room the listener stays
  // in its place but asks for no events, or a waiting connection would wake the poll at once,
  // again and again.
  std::vector<pollfd> wait{{listener_, static_cast<short>(room ? POLLIN : 0), 0},
                           {stop_.fd(), POLLIN, 0},
                           {said_.fd(), POLLIN, 0}};
  Clock::time_point wake = nextSummary;
  for (Greeting& each : greeting_) {
    wait.push_back({each.connection().fd.get(), POLLIN, 0});
    // The poll ends at the earliest deadline, so a client that sends nothing is still closed on
    // time.
    wake = std::min(wake, each.deadline());
  }
  if (poll(wait.data(), wait.size(), pollTimeout(wake)) < 0) {
    for (pollfd& each : wait) {
      each.revents = 0;  // interrupted: nothing is ready, the loop comes round again
    }
  }
  return wait;
}

void Acceptor::readRequests(const std::vector<pollfd>& ready, Clock::time_point now) {
  std::vector<Greeting> still;
  still.reserve(greeting_.size());
  for (std::size_t i = 0; i < greeting_.size(); ++i) {
    Greeting& each = greeting_[i];
    std::string problem;
    // A hang-up or an error counts as readable too, so that recv reports it now and not at the
    // deadline.
    const bool readable = (ready[i + kFirstGreeting].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (!each.settled(readable, now, settings_.requestTimeout, problem)) {
      still.push_back(std::move(each));
      continue;
    }
    Connection& connection = each.connection();
    // The connection stops counting as a greeting whichever way it was settled, and before it is
    // moved on.
    greetingCounts_.remove(connection.host);
    if (!problem.empty()) {
      const std::string reason = "without a good start request";
      refuse(connection, metrics::Refusal::kBadRequest, "closed: " + reason,
             problem + ", 0 frames sent, 0 skipped, closed by the server", now);
      // Matches the opened() in greet, as the connection will not reach a slot.
      slots_.closed();
      continue;
    }
    connection.request = "start request ok";
    queueForSlot(std::move(connection), now);
  }
  greeting_.swap(still);
}

// The listener has to be non-blocking: the loop usually ends on EAGAIN, and a blocking accept
// would hold the thread once the queue is empty.
void Acceptor::acceptNew(Clock::time_point now) {
  for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    Descriptor fd(
        accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC));
    if (!fd.valid()) {
      // An empty queue, a signal or a client gone before it was accepted is no failure worth a
      // line; the next poll tries again.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        repeats_.add(0, "accept", "accept", "accept failures", acceptFailure(errno), now,
                     Event::kError);
        // The connection is still in the queue, so the poll would return at once and fail the same
        // way.
        stop_.waitFor(kPauseAfterFailedAccept);
      }
      return;
    }
    // Taken anew for each connection, so that a long batch does not shorten the later ones' time
    // to send a request.
    now = Clock::now();
    metrics_.accepted();
    const Clock::time_point came = cameAt(fd.get(), now);
    Connection connection{
        std::move(fd), addressAndPort(peer), ntohl(peer.sin_addr.s_addr), {}, came};
    if (!allowedBy(settings_.allow, connection.host)) {
      refuse(connection, metrics::Refusal::kNotAllowed, "refused",
             "refused, not an address that --allow lets in", now);
      continue;
    }
    greet(std::move(connection), now);
  }
}

// Bounds how many connections may sit without a request, in all and per host. opened() is called
// only past that check, so a refusal here needs no closed().
void Acceptor::greet(Connection connection, Clock::time_point now) {
  if (!settings_.awaitRequest) {
    connection.request = "no start request awaited";
    slots_.opened();
    queueForSlot(std::move(connection), now);
    return;
  }
  const HostCounts::Bound bound = greetingCounts_.full(connection.host);
  if (bound != HostCounts::Bound::kNone) {
    refuse(connection, metrics::Refusal::kTooManyConnecting,
           "refused while its connections had sent no request",
           "refused: " + greetingCounts_.inWords(bound) + " have not sent their start request yet",
           now);
    return;
  }
  greetingCounts_.add(connection.host);
  slots_.opened();
  greeting_.emplace_back(std::move(connection), now + settings_.requestTimeout);
}

void Acceptor::queueForSlot(Connection connection, Clock::time_point now) {
  // add() answers with an empty text when it took the connection. When it refuses, it must leave
  // the connection whole, as its request, peer and descriptor are used below.
  const std::string full = slots_.add(connection);
  if (!full.empty()) {
    slots_.closed();
    refuse(connection, metrics::Refusal::kTooManyWaiting, "refused with viewers waiting for a slot",
           connection.request + ", refused: " + full + " already wait for a slot", now);
  }
}

void Acceptor::refuse(Connection& connection, metrics::Refusal reason, const std::string& what,
                      const std::string& line, Clock::time_point now) {
  // Closes the socket before anything is written; peer and host stay valid for the line. The host
  // and the kind of refusal together let repeats_ sum up a client that keeps coming back.
  connection.fd.reset();
  metrics_.refused(reason);
  repeats_.add(connection.host, kindOf(reason), hostText(connection.host), what,
               connection.peer + ": " + line, now, Event::kViewerRefused);
}

void Acceptor::closeGreetings(Clock::time_point now) {
  for (Greeting& each : greeting_) {
    refuse(each.connection(), metrics::Refusal::kServerStopping, "closed as the server stopped",
           "the server stopped before a start request came, 0 frames sent, 0 skipped, "
           "closed by the server as it stops",
           now);
  }
  repeats_.flush(Clock::time_point::max());
  slots_.stop();
}

// For other threads: the line is only stored under the lock, and the acceptor's thread is woken to
// write it, so the caller never waits for the console.
void Acceptor::say(const Connection& connection, const std::string& reason, const std::string& what,
                   const std::string& line, Event event) {
  {
    const std::lock_guard<std::mutex> lock(linesMutex_);
    sessionLines_.push_back(SessionLine{connection.host, reason, what, line, event});
  }
  said_.raise();
}

void Acceptor::writeSessionLines(Clock::time_point now) {
  // Cleared before the lines are taken: a line added after the swap raises it again and wakes the
  // next poll. Cleared afterwards, that wake could be lost and the line left lying.
  said_.clear();
  std::vector<SessionLine> lines;
  {
    const std::lock_guard<std::mutex> lock(linesMutex_);
    // The swap keeps the lock short; the writing is done without it.
    lines.swap(sessionLines_);
  }
  for (const SessionLine& each : lines) {
    repeats_.add(each.host, each.reason, hostText(each.host), each.what, each.line, now,
                 each.event);
  }
}
