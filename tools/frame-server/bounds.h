// The bounds that the server keeps to under a flood, and that --help states:
// how many connections may wait, and where (past these one more is refused at
// once, with a line; this machine's own connections, on loopback, count
// towards the totals only), and how long a line that repeats is summed up.
#pragma once

#include <chrono>
#include <cstddef>

namespace bounds {

// Connections that have not sent their whole start request yet, in all and
// from one host.
constexpr std::size_t kMostGreeting = 512;
constexpr std::size_t kMostGreetingPerHost = 64;
// Connections with their request that wait for a free slot, in all and from one host.
constexpr std::size_t kMostWaiting = 64;
constexpr std::size_t kMostWaitingPerHost = 16;

}  // namespace bounds
