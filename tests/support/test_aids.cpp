/*
 * Turns parsed test options into one connection's stream shape and carries out the ending at its
 * byte limit. The constructor reduces the settings to a prefix, piece size, pause, frame count and
 * at most one limit with its kind of ending. endAtLimit acts on that kind, may block for a reset
 * or a stall, and returns the words that describe it. It does not close the descriptor, so a close
 * or reset takes effect only when the connection is closed afterwards.
 */
#include "support/test_aids.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "wire.h"

namespace {

constexpr long long kHourMs = 3600LL * 1000;
// Two values within this bound still add up without overflowing a signed 64-bit integer.
constexpr long long kMostBytes = std::numeric_limits<std::int64_t>::max() / 2;
constexpr long long kMostPrefix = 1 << 30;

using Row = Option<TestAidSettings>;

// A stalled connection is looked at this often to see whether its client left.
constexpr std::chrono::milliseconds kStalledLookEvery{60000};
// How long a reset waits for the bytes before it to arrive, looking this often.
constexpr std::chrono::milliseconds kDeliveryWait{5000};
constexpr std::chrono::milliseconds kDeliveryLookEvery{1};

// Waits, reading and dropping whatever comes, until the client goes or the
// server stops.
void waitForClientToLeave(int connection, const Stop& stop) {
  std::vector<unsigned char> scratch(4096);
  for (;;) {
    // Rebuilt on each pass so that revents is zero even if poll fails, as on a signal, since the
    // stop test reads it before ready is checked.
    pollfd wait[2] = {{connection, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    const int ready = poll(wait, 2, static_cast<int>(kStalledLookEvery.count()));
    if ((wait[1].revents & POLLIN) != 0) {
      return;
    }
    if (ready <= 0 || (wait[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      continue;
    }
    // Bytes left unread would make poll return at once each time and hide the end of the stream
    // behind them.
    const ssize_t received = recv(connection, scratch.data(), scratch.size(), 0);
    if (received == 0 || (received < 0 && errno != EINTR && errno != EAGAIN)) {
      return;
    }
  }
}

// Waits, up to kDeliveryWait, until every byte sent has been acknowledged.
void waitUntilDelivered(int connection, const Stop& stop) {
  for (auto waited = std::chrono::milliseconds(0); waited < kDeliveryWait && !stop.requested();
       waited += kDeliveryLookEvery) {
    int queued = 0;
    // SIOCOUTQ counts the bytes that the peer's TCP has not acknowledged yet; a failing ioctl ends
    // the wait as well.
    if (ioctl(connection, SIOCOUTQ, &queued) != 0 || queued == 0) {
      return;
    }
    stop.waitFor(kDeliveryLookEvery);
  }
}

}  // namespace

const std::vector<Option<TestAidSettings>>& testAidTable() {
  static const std::vector<Row> table{
      Row{"", "", "", nullptr,
          "Test aids, for each connection on its own (BYTES count every byte sent on the "
          "connection, the prefix included):"},
      {"frames", "N", "", wholeNumber(&TestAidSettings::frames, 0, kMostBytes),
       "send N frames, then close the connection"},
      {"chunk", "BYTES", "", wholeNumber(&TestAidSettings::chunk, 1, kMostBytes),
       "send each frame in pieces of BYTES"},
      {"pause", "MS", "", wholeNumber(&TestAidSettings::pauseMs, 0, kHourMs),
       "wait MS milliseconds after each piece"},
      {"prefix", "BYTES", "", wholeNumber(&TestAidSettings::prefix, 0, kMostPrefix),
       "send BYTES bytes of 0xFF before the first frame"},
      {"close-after", "BYTES", "", wholeNumber(&TestAidSettings::closeAfter, 0, kMostBytes),
       "close the connection (FIN) after BYTES bytes"},
      {"reset-after", "BYTES", "", wholeNumber(&TestAidSettings::resetAfter, 0, kMostBytes),
       "reset the connection (RST) once BYTES bytes have arrived"},
      {"stall-after", "BYTES", "", wholeNumber(&TestAidSettings::stallAfter, 0, kMostBytes),
       "stop sending after BYTES bytes, keep the connection open"},
  };
  return table;
}

TestAids::TestAids(const TestAidSettings& settings)
    : prefix_(settings.prefix),
      piece_(settings.chunk > 0 ? static_cast<std::size_t>(settings.chunk) : wire::kFrameBytes),
      pause_(settings.pauseMs),
      frames_(settings.frames) {
  const auto consider = [&](const std::optional<std::int64_t>& offset, AtLimit what) {
    // The strict comparison lets the earlier call win a tie: with close at 5000 and both reset and
    // stall at 3000, the limit becomes 3000 and the ending a reset.
    if (offset && (!limit_ || *offset < *limit_)) {
      limit_ = offset;
      atLimit_ = what;
    }
  };
  consider(settings.closeAfter, AtLimit::kClose);
  consider(settings.resetAfter, AtLimit::kReset);
  consider(settings.stallAfter, AtLimit::kStall);
}

std::string TestAids::endAtLimit(int connection, std::int64_t sent, const Stop& stop) const {
  const std::string bytes = std::to_string(sent) + " bytes";
  switch (atLimit_) {
    case AtLimit::kReset: {
      // An abortive close drops what is still queued here, so the viewer is
      // given the time to take the bytes it was promised.
      waitUntilDelivered(connection, stop);
      // Linger switched on with zero seconds makes the later close send RST and discard unsent
      // data.
      const linger reset{1, 0};
      setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      return "reset by the server after " + bytes;
    }
    case AtLimit::kStall:
      waitForClientToLeave(connection, stop);
      // The wait does not say why it ended, so stop is asked; if both happened, the stop is
      // reported.
      return stop.requested() ? "stalled after " + bytes + ", closed as the server stops"
                              : "stalled after " + bytes + " until the client left";
    case AtLimit::kClose:
      break;
  }
  return "closed by the server after " + bytes;
}
