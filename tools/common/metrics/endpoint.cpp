/*
 * Answers HTTP scrapes from a single thread built round poll. run waits on the listener, the stop
 * and each connection; serve moves a connection on from reading its request to sending its answer,
 * and acceptNew takes the new ones. An empty answer is what marks a connection as still reading.
 * Once the thread has started, it alone touches scrapers_ and repeats_, so they have no lock;
 * allowed_ and render_ are called on it too.
 */
#include "metrics/endpoint.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "metrics/text.h"
#include "networks.h"
#include "poll_timeout.h"

namespace metrics {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 16;

// extra goes in among the headers as it stands, so each line in it must end in "\r\n".
std::string response(const std::string& status, const std::string& type, const std::string& body,
                     const std::string& extra = {}) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

std::string plain(const std::string& status, const std::string& extra = {}) {
  return response(status, "text/plain; charset=utf-8", status + "\n", extra);
}

}  // namespace

int listenForScrapers(const std::string& bind, int port, std::string& error) {
  Descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) {
    error = std::strerror(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, bind.c_str(), &address.sin_addr);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), kListenBacklog) != 0) {
    error = std::strerror(errno);
    return -1;
  }
  // The caller owns the socket from here and has to close it.
  return listener.release();
}

Endpoint::Endpoint(int listener, std::function<bool(std::uint32_t)> allowed,
                   std::function<std::string()> render, const Stop& stop, Console& console)
    : listener_(listener),
      allowed_(std::move(allowed)),
      render_(std::move(render)),
      stop_(stop),
      repeats_([&console](const std::string& line, Event event) { console.line(line, event); },
               kRepeatedLinesWindow),
      thread_(&Endpoint::run, this) {}

Endpoint::~Endpoint() {
  // Waits for run to return, which it does only when the stop's descriptor becomes readable;
  // without a stop this would wait for ever.
  thread_.join();
}

void Endpoint::run() {
  Clock::time_point nextSummary = Clock::time_point::max();
  for (;;) {
    // Slots 0 and 1 are fixed and the scrapers follow in their order, so wait[i + 2] belongs to
    // scrapers_[i].
    std::vector<pollfd> wait{{listener_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    Clock::time_point wake = nextSummary;
    for (const Scraper& scraper : scrapers_) {
      // POLLOUT is asked for only once there is an answer: a socket can nearly always be written
      // to, so asking earlier would make poll return at once, round after round.
      wait.push_back(
          {scraper.fd.get(), static_cast<short>(scraper.answer.empty() ? POLLIN : POLLOUT), 0});
      wake = std::min(wake, scraper.deadline);
    }
    if (poll(wait.data(), wait.size(), pollTimeout(wake)) < 0) {
      continue;  // interrupted: round again
    }
    if ((wait[1].revents & POLLIN) != 0) {
      return;
    }
    const Clock::time_point now = Clock::now();
    std::vector<Scraper> still;
    for (std::size_t i = 0; i < scrapers_.size(); ++i) {
      if (!serve(scrapers_[i], wait[i + 2].revents, now)) {
        still.push_back(std::move(scrapers_[i]));
      }
    }
    // The finished connections are now in still, and go with it at the end of the round.
    scrapers_.swap(still);
    // New connections come after the loop above, because they have no slot in this round's wait.
    if ((wait[0].revents & POLLIN) != 0) {
      acceptNew(now);
    }
    nextSummary = repeats_.flush(now);
  }
}

void Endpoint::acceptNew(Clock::time_point now) {
  // Takes connections until accept4 fails, as it does on this non-blocking listener when none
  // waits; poll reports any that come later.
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    Descriptor fd(accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length,
                          SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
      return;
    }
    const std::uint32_t host = ntohl(peer.sin_addr.s_addr);
    if (!allowed_(host)) {
      fd.reset();
      repeats_.add(host, "metrics allow", hostText(host), "refused metrics scrapes",
                   hostText(host) +
                       ": a metrics scrape refused, not an address that --allow "
                       "lets in",
                   now);
      continue;
    }
    if (scrapers_.size() >= kMostScrapers) {
      continue;
    }
    Scraper scraper;
    scraper.fd = std::move(fd);
    scraper.deadline = now + kRequestTime;
    scrapers_.push_back(std::move(scraper));
  }
}

bool Endpoint::serve(Scraper& scraper, short events, Clock::time_point now) {
  // POLLHUP is not among these: a peer that hung up may have left bytes to read, so recv decides.
  if ((events & (POLLERR | POLLNVAL)) != 0 || now >= scraper.deadline) {
    return true;
  }
  if (scraper.answer.empty() && (events & (POLLIN | POLLHUP)) != 0) {
    char buffer[kMostRequestBytes];
    // Reads no more than the room left: with 8000 bytes held, at most 192. The room is never zero
    // here, since a full request has already been given an answer.
    const ssize_t got =
        recv(scraper.fd.get(), buffer, kMostRequestBytes - scraper.request.size(), 0);
    // Zero means that the peer closed before its request was whole. EAGAIN and EINTR leave the
    // connection for another round.
    if (got <= 0) {
      return got == 0 || (errno != EAGAIN && errno != EINTR);
    }
    scraper.request.append(buffer, static_cast<std::size_t>(got));
    // Looks through all that has come so far, so that a blank line split between two reads is
    // found.
    const bool whole = scraper.request.find("\r\n\r\n") != std::string::npos ||
                       scraper.request.find("\n\n") != std::string::npos;
    if (!whole && scraper.request.size() < kMostRequestBytes) {
      return false;
    }
    scraper.answer = whole ? answer(scraper.request) : plain("431 Request Header Fields Too Large");
  }
  // A request completed just above goes straight on to its first send in the same round.
  if (scraper.answer.empty()) {
    return false;
  }
  // MSG_NOSIGNAL makes a peer that has gone an EPIPE error here; otherwise SIGPIPE could end the
  // whole program.
  const ssize_t sent = send(scraper.fd.get(), scraper.answer.data() + scraper.sent,
                            scraper.answer.size() - scraper.sent, MSG_NOSIGNAL);
  if (sent < 0) {
    return errno != EAGAIN && errno != EINTR;
  }
  scraper.sent += static_cast<std::size_t>(sent);
  if (scraper.sent < scraper.answer.size()) {
    return false;
  }
  shutdown(scraper.fd.get(), SHUT_WR);
  return true;
}

std::string Endpoint::answer(const std::string& request) const {
  // "GET /metrics HTTP/1.1": the method, the target, the version.
  const std::string line = request.substr(0, request.find_first_of("\r\n"));
  const std::size_t space = line.find(' ');
  // Without a first space, second is npos as well, so one test catches both.
  const std::size_t second = space == std::string::npos ? space : line.find(' ', space + 1);
  if (second == std::string::npos || line.compare(second + 1, 5, "HTTP/") != 0) {
    return plain("400 Bad Request");
  }
  const std::string method = line.substr(0, space);
  // "GET /metrics?x=1 HTTP/1.1" has its spaces at 3 and 16: the target is the 12 characters from
  // 4, and the path is what stands before the "?".
  const std::string target = line.substr(space + 1, second - space - 1);
  const std::string path = target.substr(0, target.find('?'));
  // The path is judged before the method: a POST to another path gets 404, and one to /metrics
  // gets 405.
  if (path != "/metrics") {
    return plain("404 Not Found");
  }
  if (method != "GET") {
    return plain("405 Method Not Allowed", "Allow: GET\r\n");
  }
  return response("200 OK", kTextFormat, render_());
}

}  // namespace metrics
