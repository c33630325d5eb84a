/*
 * Keeps a total and a count for each host. add() does not check the bounds, so a caller asks
 * full() first.
 */
#include "serve/host_counts.h"

#include <utility>

#include "networks.h"

HostCounts::HostCounts(std::size_t most, std::size_t mostPerHost, std::string what)
    : most_(most), mostPerHost_(mostPerHost), what_(std::move(what)) {}

HostCounts::Bound HostCounts::full(std::uint32_t host) const {
  if (total_ >= most_) {
    return Bound::kTotal;
  }
  const auto found = byHost_.find(host);
  if (!isLoopback(host) && found != byHost_.end() && found->second >= mostPerHost_) {
    return Bound::kPerHost;
  }
  return Bound::kNone;
}

std::string HostCounts::inWords(Bound bound) const {
  switch (bound) {
    case Bound::kTotal:
      return std::to_string(most_) + " " + what_;
    case Bound::kPerHost:
      return std::to_string(mostPerHost_) + " " + what_ + " from this host";
    case Bound::kNone:
      break;
  }
  return {};
}

void HostCounts::add(std::uint32_t host) {
  ++total_;
  ++byHost_[host];
}

// Must undo an earlier add() of the same host, or the unsigned counts wrap. A host that reaches
// zero is erased, so the map holds only hosts with connections.
void HostCounts::remove(std::uint32_t host) {
  --total_;
  if (--byHost_[host] == 0) {
    byHost_.erase(host);
  }
}
