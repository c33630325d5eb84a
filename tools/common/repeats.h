// Log lines that a flood would repeat: the first for a reason and a host is
// written, the next ones in the window that follows are counted, and then
// summed up in one line: "203.0.113.7: 1000 more refused in the last 10 s".
// This machine's own connections (loopback) are always written in full.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

class RepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;
  using Write = std::function<void(const std::string& line)>;

  // write takes each line that is written; window is how long a line's
  // repeats are counted before they are summed up.
  RepeatedLines(Write write, std::chrono::seconds window)
      : write_(std::move(write)), window_(window) {}

  // Writes line, or counts it: host (host byte order) and reason name the
  // kind, name is how the summary names the host, what says what happened.
  void add(std::uint32_t host, const std::string& reason, const std::string& name,
           const std::string& what, const std::string& line, Clock::time_point now);

  // Writes the summaries that are due; the time the next one is, or max().
  Clock::time_point flush(Clock::time_point now);

 private:
  struct Kind {
    Clock::time_point since;
    std::string name;
    std::string what;
    std::int64_t more = 0;
  };

  const Write write_;
  const std::chrono::seconds window_;
  std::map<std::pair<std::uint32_t, std::string>, Kind> kinds_;
};
