// The metrics over HTTP (--metrics ADDRESS:PORT), on a thread of its own
// that waits on every scraper's connection at once: GET /metrics is answered
// with the text, another path with 404 and another method with 405. A
// request must come whole within kRequestTime of its connection, in at most
// kMostRequestBytes, and the answer be taken in the same time; past that the
// connection is closed. A silent or slow scraper holds nothing that the
// program's clients or another scraper wait for: the text is made from
// atomics, and every socket is non-blocking.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "descriptor.h"
#include "repeats.h"
#include "stop.h"

namespace metrics {

constexpr std::chrono::seconds kRequestTime{10};
constexpr std::size_t kMostRequestBytes = 8192;
// Scrapers served at once; past these a connection is closed at once.
constexpr std::size_t kMostScrapers = 16;

// A non-blocking listening socket on bind (an IPv4 address) and port, or -1
// with error.
int listenForScrapers(const std::string& bind, int port, std::string& error);

class Endpoint {
 public:
  // Serves listener, which stays the caller's; allowed says whether a peer (host byte order) may
  // scrape, render makes the text.
  Endpoint(int listener, std::function<bool(std::uint32_t)> allowed,
           std::function<std::string()> render, const Stop& stop, Console& console);
  ~Endpoint();  // joins: the stop must have been requested
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  struct Scraper {
    Descriptor fd;
    Clock::time_point deadline;
    std::string request;
    std::string answer;  // once the request is whole
    std::size_t sent = 0;
  };

  void run();
  void acceptNew(Clock::time_point now);
  // Reads or writes what is due; true once the connection is done.
  bool serve(Scraper& scraper, short events, Clock::time_point now);
  std::string answer(const std::string& request) const;

  const int listener_;
  const std::function<bool(std::uint32_t)> allowed_;
  const std::function<std::string()> render_;
  const Stop& stop_;
  RepeatedLines<Event> repeats_;
  std::vector<Scraper> scrapers_;
  std::thread thread_;  // last: starts once everything above is set
};

}  // namespace metrics
