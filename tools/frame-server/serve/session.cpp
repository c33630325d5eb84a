#include "serve/session.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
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

#include "networks.h"
#include "poll_timeout.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A viewer that waits for a frame while none comes (a live source is lost)
// is looked at this often, so that one that leaves frees its slot at once.
constexpr milliseconds kLookForLeaverEvery{500};
// Of what a viewer on a network is sent, what may wait in the kernel for the
// wire (TCP_NOTSENT_LOWAT).
constexpr int kUnsentBytes = 128 * 1024;

// A viewer's socket: non-blocking, sends poll for room; for a peer on a
// network (not loopback) the kernel's send queue held near one frame, so that
// a frame goes to the wire soon after it is handed out and a viewer on a slow
// link is shown fresh frames; a peer that takes nothing, or has vanished,
// found out within the send timeout.
void setUpViewerSocket(int connection, double sendTimeoutS, bool loopback) {
  fcntl(connection, F_SETFL, fcntl(connection, F_GETFL) | O_NONBLOCK);
  // On a network link: the kernel doubles what it is asked for, so this is
  // about one frame, room for a frame on its way over a long round trip; and
  // of that, what has not gone to the wire yet stays small, so that the frame
  // handed out next is the newest when it leaves, not when it queued. On
  // loopback there is no wire to wait for, and a frame goes in one send.
  if (!loopback) {
    const int queue = static_cast<int>(wire::kFrameBytes / 2);
    setsockopt(connection, SOL_SOCKET, SO_SNDBUF, &queue, sizeof queue);
    const int unsent = kUnsentBytes;
    setsockopt(connection, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  }
  // Bytes that stay unacknowledged this long end the connection; an idle one
  // is probed, so that a peer that vanished while nothing was sent is found too.
  const auto userTimeout = static_cast<unsigned>(std::lround(sendTimeoutS * 1000));
  setsockopt(connection, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  const int on = 1;
  const int idle = std::max(1, static_cast<int>(std::lround(sendTimeoutS / 2)));
  const int interval = 1;
  const int probes = idle;
  setsockopt(connection, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(connection, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(connection, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(connection, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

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

enum class Sent { kAll, kLimit, kClientGone, kTimedOut, kStopped };

// Sends bytes on the connection, stopping at the stream shape's byte limit. A
// frame's bytes must all be taken within the send timeout, counted over the
// time spent waiting for the peer to make room.
class Sender {
 public:
  Sender(int connection, std::optional<std::int64_t> limit, double timeoutS, const Stop& stop)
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
      if (limit_) {
        piece = std::min<std::size_t>(piece, static_cast<std::size_t>(*limit_ - total_));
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
        const Sent waited = waitForRoom();
        if (waited != Sent::kAll) {
          return waited;
        }
        continue;
      }
      data += sent;
      count -= static_cast<std::size_t>(sent);
      total_ += sent;
    }
    return limit_ && total_ >= *limit_ ? Sent::kLimit : Sent::kAll;
  }

  std::int64_t total() const { return total_; }
  int error() const { return error_; }

 private:
  // The queue is full: waits for the peer to take some, within what is left
  // of the frame's time.
  Sent waitForRoom() {
    const auto before = Clock::now();
    pollfd wait[2] = {{connection_, POLLOUT, 0}, {stop_.fd(), POLLIN, 0}};
    const int ready = poll(wait, 2, pollTimeout(before + (timeout_ - waited_)));
    waited_ += Clock::now() - before;
    if ((wait[1].revents & POLLIN) != 0) {
      return Sent::kStopped;
    }
    return ready == 0 && waited_ >= timeout_ ? Sent::kTimedOut : Sent::kAll;
  }

  const int connection_;
  const std::optional<std::int64_t> limit_;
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

// How the stream of one connection came to its end.
struct StreamEnd {
  Sent sent = Sent::kAll;
  bool sourceEnded = false;
  std::string gone;  // how the client went while it waited for a frame
};

void noteFrameSent(std::FILE* frameLog, std::int64_t k, std::int64_t frame,
                   const std::string& peer) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(frameLog, "%lld %lld %lld %s\n", static_cast<long long>(k),
               static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
               static_cast<long long>(frame), peer.c_str());
  std::fflush(frameLog);
}

// A frame has gone out whole: its age, and for the first the viewer's wait.
void noteWholeFrame(metrics::Registry& metrics, const Connection& connection,
                    Clock::time_point arrived, std::int64_t k) {
  const Clock::time_point now = Clock::now();
  metrics.frameSent(std::chrono::duration<double>(now - arrived).count());
  if (k == 0) {
    metrics.firstFrame(std::chrono::duration<double>(now - connection.came).count());
  }
}

// Sends the feed's frames, each the newest when the viewer is ready for one,
// until the stream ends.
StreamEnd stream(const Connection& connection, Sender& sender, const StreamShape& shape,
                 ViewerStats& stats, SessionOutcome& outcome, const SessionContext& context) {
  StreamEnd result;
  FrameFeed& feed = context.feed;
  const auto framesSent = [&] {
    return std::max<std::int64_t>(0, sender.total() - shape.prefix()) /
           static_cast<std::int64_t>(wire::kFrameBytes);
  };
  std::int64_t last = -1;  // the source's number of the frame sent last
  for (std::int64_t k = 0; result.sent == Sent::kAll && !shape.allFramesSent(k); ++k) {
    const FrameFeed::Frame* frame = nullptr;
    FrameFeed::Take took = FrameFeed::Take::kWaiting;
    while ((took = feed.take(last, kLookForLeaverEvery, frame)) == FrameFeed::Take::kWaiting &&
           !peerGone(connection.fd.get(), result.gone)) {
    }
    if (took != FrameFeed::Take::kFrame) {
      result.sourceEnded = took == FrameFeed::Take::kEnded;
      break;
    }
    if (last >= 0) {
      outcome.skipped += frame->number - last - 1;
      stats.skipped = outcome.skipped;
      context.metrics.skipped(frame->number - last - 1);
    }
    last = frame->number;
    const Clock::time_point arrived = frame->arrived;
    const std::int64_t before = sender.total();
    sender.startFrame();
    for (std::size_t offset = 0; offset < wire::kFrameBytes && result.sent == Sent::kAll;
         offset += shape.piece()) {
      result.sent = sender.send(frame->image.data + offset,
                                std::min(shape.piece(), wire::kFrameBytes - offset));
      if (shape.pause().count() > 0 && result.sent == Sent::kAll &&
          context.stop.waitFor(shape.pause())) {
        result.sent = Sent::kStopped;
      }
      stats.bytes = sender.total();
    }
    feed.release(frame);
    context.metrics.sent(sender.total() - before);
    if (framesSent() > stats.framesSent) {
      noteWholeFrame(context.metrics, connection, arrived, k);
    }
    stats.framesSent = framesSent();
    if (context.frameLog != nullptr && result.sent != Sent::kClientGone && framesSent() > k) {
      noteFrameSent(context.frameLog, k, last, connection.peer);
    }
  }
  outcome.framesSent = framesSent();
  return result;
}

// How the connection ended, in words; with what is done at the shape's limit.
std::string ending(const StreamEnd& stream, const Sender& sender, const StreamShape& shape,
                   int connection, SessionOutcome& outcome, const Stop& stop) {
  if (stop.requested() || stream.sent == Sent::kStopped) {
    outcome.reason = metrics::Disconnect::kServerStopping;
    return "closed by the server as it stops";
  }
  outcome.reason = metrics::Disconnect::kClientLeft;
  if (!stream.gone.empty()) {
    return stream.gone;
  }
  switch (stream.sent) {
    case Sent::kTimedOut:
      outcome.reason = metrics::Disconnect::kDropped;
      outcome.dropped = dropText(sender.frameBytes(), sender.frameSeconds());
      return "dropped";
    case Sent::kClientGone:
      return clientGone(sender.error());
    case Sent::kLimit:
      outcome.reason = metrics::Disconnect::kServerClosed;
      return shape.endAtLimit(connection, sender.total(), stop);
    default:
      break;
  }
  if (stream.sourceEnded) {
    outcome.reason = metrics::Disconnect::kSourceEnded;
    return "closed by the server at the end of the source";
  }
  outcome.reason = metrics::Disconnect::kServerClosed;
  return "closed by the server after " + std::to_string(shape.frames().value_or(0)) +
         (shape.frames().value_or(0) == 1 ? " frame" : " frames");
}

}  // namespace

SessionOutcome serveViewer(Connection& connection, ViewerStats& stats,
                           const SessionContext& context) {
  const int fd = connection.fd.get();
  setUpViewerSocket(fd, context.sendTimeoutS, isLoopback(connection.host));
  const StreamShape& shape = context.shape;
  Sender sender(fd, shape.limit(), context.sendTimeoutS, context.stop);
  SessionOutcome outcome;
  StreamEnd result;
  if (shape.prefix() > 0) {
    const std::vector<unsigned char> prefix(static_cast<std::size_t>(shape.prefix()), 0xFF);
    result.sent = sender.send(prefix.data(), prefix.size());
  }
  context.feed.join();
  stats.streaming = true;
  if (result.sent == Sent::kAll) {
    result = stream(connection, sender, shape, stats, outcome, context);
  }
  stats.streaming = false;
  context.feed.leave();
  outcome.ending = ending(result, sender, shape, fd, outcome, context.stop);
  connection.fd.reset();
  return outcome;
}
