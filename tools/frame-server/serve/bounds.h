// How many connections may wait, and where: past these bounds one more is
// refused at once, with a line. This machine's own connections (loopback)
// count towards the totals only.
#pragma once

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
