#include "repeats.h"

#include <algorithm>

#include "networks.h"

void RepeatedLines::add(std::uint32_t host, const std::string& reason, const std::string& name,
                        const std::string& what, const std::string& line, Clock::time_point now) {
  if (isLoopback(host)) {
    write_(line);
    return;
  }
  const auto key = std::make_pair(host, reason);
  const auto found = kinds_.find(key);
  if (found != kinds_.end() && now - found->second.since < window_) {
    ++found->second.more;
    return;
  }
  flush(now);
  write_(line);
  kinds_[key] = Kind{now, name, what, 0};
}

RepeatedLines::Clock::time_point RepeatedLines::flush(Clock::time_point now) {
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
             kind->second.what + " in the last " + std::to_string(window_.count()) + " s");
    }
    kind = kinds_.erase(kind);
  }
  return next;
}
