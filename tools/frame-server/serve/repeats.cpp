/*
 * Writes the first line of a kind (host and reason) and counts the rest until kWindow after that
 * first one, when flush() sums them up. No timer runs here: the caller has to call flush() again
 * at the time it returned.
 */
#include "serve/repeats.h"

#include "serve/listener.h"

void RepeatedLines::add(std::uint32_t host, const std::string& reason, const std::string& name,
                        const std::string& what, const std::string& line, Clock::time_point now,
                        Event event) {
  if (isLoopback(host)) {
    console_.line(line, event);
    return;
  }
  const auto key = std::make_pair(host, reason);
  const auto found = kinds_.find(key);
  if (found != kinds_.end() && now - found->second.since < kWindow) {
    ++found->second.more;
    return;
  }
  // Has to come before the entry below replaces an expired one of the same key, whose count would
  // otherwise be lost.
  flush(now);
  console_.line(line, event);
  kinds_[key] = Kind{now, name, what, 0, event};
}

RepeatedLines::Clock::time_point RepeatedLines::flush(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  for (auto kind = kinds_.begin(); kind != kinds_.end();) {
    const Clock::time_point due = kind->second.since + kWindow;
    if (due > now) {
      next = std::min(next, due);
      ++kind;
      continue;
    }
    if (kind->second.more > 0) {
      console_.line(kind->second.name + ": " + std::to_string(kind->second.more) + " more " +
                        kind->second.what + " in the last " + std::to_string(kWindow.count()) +
                        " s",
                    kind->second.event);
    }
    // A kind without repeats goes too, silently, so the map does not keep old hosts.
    kind = kinds_.erase(kind);
  }
  return next;
}
