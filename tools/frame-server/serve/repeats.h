// Log lines that a flood would repeat: the first for a reason and a host is
// written, the next ones in the following kWindow are counted, and then
// summed up in one line: "203.0.113.7: 1000 more refused in the last 10 s".
// This machine's own connections (loopback) are always written in full.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "bounds.h"
#include "console.h"
#include "journal/events.h"

class RepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow = bounds::kRepeatedLinesWindow;

  explicit RepeatedLines(Console& console) : console_(console) {}

  // Writes line, or counts it: host (host byte order) and reason name the
  // kind, name is how the summary names the host, what says what happened;
  // the line and its summary are of event's kind.
  void add(std::uint32_t host, const std::string& reason, const std::string& name,
           const std::string& what, const std::string& line, Clock::time_point now,
           Event event = Event::kInfo);

  // Writes the summaries that are due; the time the next one is, or max().
  Clock::time_point flush(Clock::time_point now);

 private:
  struct Kind {
    Clock::time_point since;
    std::string name;
    std::string what;
    std::int64_t more = 0;
    Event event = Event::kInfo;
  };

  Console& console_;
  std::map<std::pair<std::uint32_t, std::string>, Kind> kinds_;
};
