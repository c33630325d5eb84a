// When a source that is not there, or was lost, is tried again: one policy
// for a file that is not there yet and for a live source alike. A camera
// that refuses the login (a wrong password) is tried far less often: many
// lock the account, or ban the host, after a handful of failed logins.
#pragma once

#include <chrono>
#include <string>

class RetryPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  using Seconds = std::chrono::seconds;

  // Cameras reboot, and switches and encoders restart, in ten seconds to a
  // minute or so: a source away for less than kQuickFor is tried every
  // kQuickWait, so that it is back within a second or two of its return.
  // Past that the waits grow from kFirstLongWait, doubling up to kLongestWait.
  static constexpr Seconds kQuickWait{1};
  static constexpr std::chrono::minutes kQuickFor{5};
  static constexpr Seconds kFirstLongWait{2};
  static constexpr Seconds kLongestWait{30};

  // loginWait: between two tries of a source that refused the login.
  explicit RetryPolicy(Seconds loginWait = kLongestWait) : loginWait_(loginWait) {}

  // The wait before the next try of a source that has been away since since,
  // and whose last try had the login refused, or failed otherwise.
  Seconds next(Clock::time_point since, Clock::time_point now, bool refusedLogin = false);
  // It is back: a later loss starts with the quick tries again.
  void reset() { longWait_ = kFirstLongWait; }

  // The policy in words, for --help: "every second for its first 5 minutes
  // away, then after 2, 4 ... at most 30 s".
  static std::string inWords();

 private:
  const Seconds loginWait_;
  Seconds longWait_ = kFirstLongWait;
};

// The words of the lines of a source that is tried again, the same for every
// kind of source: "source not available: WHY; waiting for it", "source still
// lost: WHY; trying again in 2 s".
namespace retryLines {

// A source that has not been there yet; still: it was said before, for another reason.
std::string notAvailable(const std::string& why, bool still = false);
// A source that was there once.
std::string lost(const std::string& why, bool still = false);
// What is done next: "; waiting for it", "; trying again in 2 s".
std::string waitingForIt();
std::string tryingAgainIn(const std::string& wait);

}  // namespace retryLines
