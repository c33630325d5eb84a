// The timeout that poll() takes for a wait until a deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

// Milliseconds from now to deadline, rounded up so that the wait does not end
// before it: -1 (no limit) for time_point::max(), 0 once it is due.
inline int pollTimeout(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    return -1;
  }
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}
