// Log lines that a flood would repeat: the first for a reason and a host is
// written, the next ones in the window that follows are counted, and then
// summed up in one line: "203.0.113.7: 1000 more refused in the last 10 s".
// This machine's own connections (loopback) are always written in full.
// Each line goes with a tag of the caller's (its priority, its kind), which
// its summary keeps.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "networks.h"

// Lines that repeat for one host and reason: the first is written, and the
// next ones in this window are summed up in one line after it.
constexpr std::chrono::seconds kRepeatedLinesWindow{10};

template <typename Tag>
class RepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;
  using Write = std::function<void(const std::string& text, const Tag& tag)>;

  // write takes each line that is written; window is how long a line's
  // repeats are counted before they are summed up.
  RepeatedLines(Write write, std::chrono::seconds window)
      : write_(std::move(write)), window_(window) {}

  // Writes said, or counts it: host (host byte order) and reason name the
  // kind, name is how the summary names the host, what says what happened.
  void add(std::uint32_t host, const std::string& reason, const std::string& name,
           const std::string& what, const std::string& said, Clock::time_point now,
           const Tag& tag = Tag{}) {
    if (isLoopback(host)) {
      write_(said, tag);
      return;
    }
    const auto key = std::make_pair(host, reason);
    const auto found = kinds_.find(key);
    if (found != kinds_.end() && now - found->second.since < window_) {
      ++found->second.more;
      return;
    }
    flush(now);
    write_(said, tag);
    kinds_[key] = Kind{now, name, what, 0, tag};
  }

  // Writes the summaries that are due; the time the next one is, or max().
  Clock::time_point flush(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    for (auto kind = kinds_.begin(); kind != kinds_.end();) {
      const Clock::time_point due = kind->second.since + window_;
      if (due > now) {
        next = std::min(next, due);
        ++kind;
        continue;
      }
      if (kind->second.more > 0) {
        write_(kind->second.name + ": " + std::to_string(kind->second.more) + " more " +
                   kind->second.what + " in the last " + std::to_string(window_.count()) + " s",
               kind->second.tag);
      }
      kind = kinds_.erase(kind);
    }
    return next;
  }

 private:
  struct Kind {
    Clock::time_point since;
    std::string name;
    std::string what;
    std::int64_t more = 0;
    Tag tag;
  };

  const Write write_;
  const std::chrono::seconds window_;
  std::map<std::pair<std::uint32_t, std::string>, Kind> kinds_;
};
