#include "serve/session.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// "1,555,200"
std::string withCommas(std::int64_t value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), ",");
  }
  return digits;
}

// Why a viewer was dropped: how much of the frame it took, in how long.
std::string dropText(std::int64_t bytes, double seconds) {
  char text[160];
  std::snprintf(text, sizeof text, "took %s of %s bytes in %.2g s (%.2g Mbit/s), dropped",
                withCommas(bytes).c_str(),
                withCommas(static_cast<std::int64_t>(wire::kFrameBytes)).c_str(), seconds,
                seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0.0);
  return text;
}

// What poll says of the connection within limit: readable (or closed), room
// to send, the stop, or nothing.
enum class Ready { kIn, kOut, kStop, kNothing };

Ready await(int connection, short events, const Stop& stop, milliseconds limit) {
  for (;;) {
    pollfd wait[2] = {{connection, events, 0}, {stop.fd(), POLLIN, 0}};
    const int ready = poll(wait, 2, static_cast<int>(std::max<long long>(0, limit.count())));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if ((wait[1].revents & POLLIN) != 0) {
      return Ready::kStop;
    }
    if (ready <= 0) {
      return Ready::kNothing;
    }
    // An error or a hang-up shows as readable: the read that follows says which.
    return (wait[0].revents & POLLOUT) != 0 ? Ready::kOut : Ready::kIn;
  }
}

enum class Sent { kAll, kLimit, kClientGone, kTimedOut, kStopped };

// Sends bytes on the connection, stopping at a byte limit of the test aids.
// A frame's bytes must all be taken within the send timeout, counted over
// the time spent waiting for the peer to make room.
class Sender {
 public:
  Sender(int connection, std::int64_t limit, double timeoutS, const Stop& stop)
      : connection_(connection),
        limit_(limit),
        timeout_(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutS))),
        stop_(stop) {}

  void startFrame() {
    waited_ = Clock::duration::zero();
    frameStart_ = total_;
    frameStartedAt_ = Clock::now();
  }
  // Of the frame being sent: the bytes taken, and the time since it started.
  std::int64_t frameBytes() const { return total_ - frameStart_; }
  double frameSeconds() const {
    return std::chrono::duration<double>(Clock::now() - frameStartedAt_).count();
  }

  Sent send(const unsigned char* data, std::size_t count) {
    while (count > 0) {
      std::size_t piece = count;
      if (limit_ >= 0) {
        piece = std::min<std::size_t>(piece, static_cast<std::size_t>(limit_ - total_));
      }
      if (piece == 0) {
        return Sent::kLimit;
      }
      const ssize_t sent = ::send(connection_, data, piece, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno != EAGAIN) {
          error_ = errno;
          return Sent::kClientGone;
        }
        // The queue is full: wait for the peer to take some, within what is left.
        const auto before = Clock::now();
        const Ready ready =
            await(connection_, POLLOUT, stop_,
                  std::chrono::duration_cast<milliseconds>(timeout_ - waited_) + milliseconds(1));
        waited_ += Clock::now() - before;
        if (ready == Ready::kStop) {
          return Sent::kStopped;
        }
        if (ready == Ready::kNothing && waited_ >= timeout_) {
          return Sent::kTimedOut;
        }
        continue;
      }
      data += sent;
      count -= static_cast<std::size_t>(sent);
      total_ += sent;
    }
    return limit_ >= 0 && total_ >= limit_ ? Sent::kLimit : Sent::kAll;
  }

  std::int64_t total() const { return total_; }
  int error() const { return error_; }

 private:
  const int connection_;
  const std::int64_t limit_;
  const Clock::duration timeout_;
  const Stop& stop_;
  Clock::duration waited_{};
  std::int64_t total_ = 0;
  std::int64_t frameStart_ = 0;
  Clock::time_point frameStartedAt_;
  int error_ = 0;
};

std::string clientGone(int error) {
  if (error == ECONNRESET) {
    return "the client reset the connection";
  }
  if (error == EPIPE) {
    return "the client closed the connection";
  }
  if (error == ETIMEDOUT) {
    return "the client vanished (nothing acknowledged)";
  }
  return std::string("send failed: ") + std::strerror(error);
}

// True when the peer has closed the connection or it has failed: for a
// viewer that waits for a frame while none comes.
bool peerGone(int connection, std::string& how) {
  unsigned char byte = 0;
  const ssize_t got = recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0) {
    how = "the client closed the connection";
    return true;
  }
  if (got < 0 && errno != EAGAIN && errno != EINTR) {
    how = clientGone(errno);
    return true;
  }
  if (got > 0) {
    // A viewer sends nothing after its request; what it sends is read and dropped.
    std::vector<unsigned char> scratch(4096);
    [[maybe_unused]] const ssize_t dropped =
        recv(connection, scratch.data(), scratch.size(), MSG_DONTWAIT);
  }
  return false;
}

// Waits, reading and dropping whatever comes, until the client goes or the
// server stops.
void waitForClientToLeave(int connection, const Stop& stop) {
  std::vector<unsigned char> scratch(4096);
  for (;;) {
    const Ready ready = await(connection, POLLIN, stop, milliseconds(60000));
    if (ready == Ready::kStop) {
      return;
    }
    if (ready != Ready::kIn) {
      continue;
    }
    const ssize_t received = recv(connection, scratch.data(), scratch.size(), 0);
    if (received == 0 || (received < 0 && errno != EINTR && errno != EAGAIN)) {
      return;
    }
  }
}

// Waits, up to a few seconds, until every byte sent has been acknowledged.
void waitUntilDelivered(int connection, const Stop& stop) {
  for (int i = 0; i < 5000 && !stop.requested(); ++i) {
    int queued = 0;
    if (ioctl(connection, SIOCOUTQ, &queued) != 0 || queued == 0) {
      return;
    }
    stop.waitFor(milliseconds(1));
  }
}

}  // namespace

SessionOutcome serveViewer(int connection, const std::string& request, const Options& options,
                           FrameFeed& feed, const std::string& client, ViewerStats& stats,
                           std::FILE* frameLog, const Stop& stop) {
  SessionOutcome outcome;
  outcome.request = request;

  // The test aids that stop the stream at a byte offset: the first one wins.
  std::int64_t limit = -1;
  enum class AtLimit { kClose, kReset, kStall } atLimit = AtLimit::kClose;
  auto consider = [&](std::int64_t offset, AtLimit what) {
    if (offset >= 0 && (limit < 0 || offset < limit)) {
      limit = offset;
      atLimit = what;
    }
  };
  consider(options.closeAfter, AtLimit::kClose);
  consider(options.resetAfter, AtLimit::kReset);
  consider(options.stallAfter, AtLimit::kStall);

  Sender sender(connection, limit, options.sendTimeoutS, stop);
  Sent sent = Sent::kAll;
  if (options.prefix > 0) {
    const std::vector<unsigned char> prefix(static_cast<std::size_t>(options.prefix), 0xFF);
    sent = sender.send(prefix.data(), prefix.size());
  }

  const std::size_t piece =
      options.chunk > 0 ? static_cast<std::size_t>(options.chunk) : wire::kFrameBytes;
  const auto frameCount = [&] {
    return std::max<std::int64_t>(0, sender.total() - options.prefix) /
           static_cast<std::int64_t>(wire::kFrameBytes);
  };
  bool sourceEnded = false;
  std::string gone;  // how the client went while it waited for a frame
  feed.join();
  stats.streaming = true;
  std::int64_t last = -1;  // the source's number of the frame sent last
  for (std::int64_t k = 0; sent == Sent::kAll; ++k) {
    if (options.frames >= 0 && k >= options.frames) {
      break;
    }
    const FrameFeed::Frame* frame = nullptr;
    FrameFeed::Take took = FrameFeed::Take::kWaiting;
    // While no frame comes (a live source is lost), the connection is watched:
    // a viewer that leaves meanwhile frees its slot at once.
    while ((took = feed.take(last, milliseconds(500), frame)) == FrameFeed::Take::kWaiting &&
           !peerGone(connection, gone)) {
    }
    if (took != FrameFeed::Take::kFrame) {
      sourceEnded = took == FrameFeed::Take::kEnded;
      break;
    }
    if (last >= 0) {
      outcome.skipped += frame->number - last - 1;
      stats.skipped = outcome.skipped;
    }
    last = frame->number;
    const unsigned char* data = frame->image.data;
    sender.startFrame();
    for (std::size_t offset = 0; offset < wire::kFrameBytes && sent == Sent::kAll;
         offset += piece) {
      sent = sender.send(data + offset, std::min(piece, wire::kFrameBytes - offset));
      if (options.pauseMs > 0 && sent == Sent::kAll &&
          stop.waitFor(milliseconds(options.pauseMs))) {
        sent = Sent::kStopped;
      }
      stats.bytes = sender.total();
    }
    feed.release(frame);
    stats.framesSent = frameCount();
    if (frameLog != nullptr && sent != Sent::kClientGone && frameCount() > k) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      std::fprintf(frameLog, "%lld %lld %lld %s\n", static_cast<long long>(k),
                   static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                   static_cast<long long>(last), client.c_str());
      std::fflush(frameLog);
    }
  }
  stats.streaming = false;
  feed.leave();
  outcome.framesSent = frameCount();

  const std::string bytes = std::to_string(sender.total()) + " bytes";
  if (stop.requested() || sent == Sent::kStopped) {
    outcome.ending = "closed by the server as it stops";
  } else if (!gone.empty()) {
    outcome.ending = gone;
  } else if (sent == Sent::kTimedOut) {
    outcome.dropped = dropText(sender.frameBytes(), sender.frameSeconds());
    outcome.ending = "dropped";
  } else if (sent == Sent::kClientGone) {
    outcome.ending = clientGone(sender.error());
  } else if (sent == Sent::kLimit && atLimit == AtLimit::kReset) {
    // An abortive close drops what is still queued here, so the viewer is given
    // the time to take the bytes it was promised.
    waitUntilDelivered(connection, stop);
    const linger reset{1, 0};
    setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    outcome.ending = "reset by the server after " + bytes;
  } else if (sent == Sent::kLimit && atLimit == AtLimit::kStall) {
    waitForClientToLeave(connection, stop);
    outcome.ending = stop.requested() ? "stalled after " + bytes + ", closed as the server stops"
                                      : "stalled after " + bytes + " until the client left";
  } else if (sent == Sent::kLimit) {
    outcome.ending = "closed by the server after " + bytes;
  } else if (sourceEnded) {
    outcome.ending = "closed by the server at the end of the source";
  } else {
    outcome.ending = "closed by the server after " + std::to_string(options.frames) + " frames";
  }
  close(connection);
  return outcome;
}
