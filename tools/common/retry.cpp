#include "retry.h"

#include <algorithm>

RetryPolicy::Seconds RetryPolicy::next(Clock::time_point since, Clock::time_point now,
                                       bool refusedLogin) {
  if (refusedLogin) {
    return loginWait_;
  }
  if (now - since < kQuickFor) {
    return kQuickWait;
  }
  const Seconds wait = longWait_;
  longWait_ = std::min(longWait_ * 2, kLongestWait);
  return wait;
}

namespace retryLines {

std::string notAvailable(const std::string& why, bool still) {
  return std::string(still ? "source still not available: " : "source not available: ") + why;
}

std::string lost(const std::string& why, bool still) {
  return std::string(still ? "source still lost: " : "source lost: ") + why;
}

std::string waitingForIt() {
  return "; waiting for it";
}

std::string tryingAgainIn(const std::string& wait) {
  return "; trying again in " + wait;
}

}  // namespace retryLines

std::string RetryPolicy::inWords() {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(kQuickFor).count();
  return "every " +
         (kQuickWait == Seconds(1) ? std::string("second")
                                   : std::to_string(kQuickWait.count()) + " s") +
         " for its first " + std::to_string(minutes) + " minutes away, then after " +
         std::to_string(kFirstLongWait.count()) + ", " +
         std::to_string(kFirstLongWait.count() * 2) + " ... at most " +
         std::to_string(kLongestWait.count()) + " s";
}
