/*
 * Serves one viewer on a connected socket: serveViewer checks the start request, sends the
 * optional prefix, then takes frames from the feed one at a time and sends them until a byte
 * limit, a frame count, the source's end or a lost client stops it. Sender keeps the running byte
 * total, from which the count of whole frames is worked out. Each frame taken is released before
 * the next is asked for, and feed.join() is matched by feed.leave(). The way the loop stopped then
 * decides how the connection is ended and what the outcome says.
 */
#include "session.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string hexBytes(const unsigned char* bytes, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    // Room for a space, two hex digits and the closing zero.
    char byte[4];
    std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", bytes[i]);
    text += byte;
  }
  return text;
}

// Reads the two-byte start request; returns an empty string when it is right,
// otherwise what was wrong.
std::string readStartRequest(int connection, int timeoutMs) {
  unsigned char got[sizeof wire::kStartRequest] = {};
  std::size_t have = 0;
  // One deadline covers the whole request, so a client that sends its first byte and then waits
  // gains no extra time.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (have < sizeof got) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd wait{connection, POLLIN, 0};
    // With no time left poll is skipped and 0 stands for a timeout; a negative timeout would make
    // poll wait without end.
    const int ready = left > 0 ? poll(&wait, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0) {
      return have == 0 ? "no start request within " + std::to_string(timeoutMs) + " ms"
                       : "short start request (" + hexBytes(got, have) + ") within " +
                             std::to_string(timeoutMs) + " ms";
    }
    const ssize_t received = recv(connection, got + have, sizeof got - have, 0);
    if (received < 0 && errno == EINTR) {
      continue;
    }
    // Zero is an orderly close and a negative value an error; both are reported as the client
    // having left.
    if (received <= 0) {
      return have == 0 ? "the client left before sending a start request"
                       : "short start request (" + hexBytes(got, have) + "), then the client left";
    }
    have += static_cast<std::size_t>(received);
  }
  if (std::memcmp(got, wire::kStartRequest, sizeof got) != 0) {
    return "wrong start request (" + hexBytes(got, have) + ", expected 31 00)";
  }
  return {};
}

enum class Sent { kAll, kLimit, kClientGone };

// Sends bytes on the connection, stopping at a byte limit of the test aids.
class Sender {
 public:
  // A negative limit means no limit.
  Sender(int connection, std::int64_t limit) : connection_(connection), limit_(limit) {}

  // Loops because one send() may take only part of the data. With a limit of 10 and 8 bytes
  // already out, a call with 5 bytes sends 2, then finds piece at 0 and returns kLimit.
  Sent send(const unsigned char* data, std::size_t count) {
    while (count > 0) {
      std::size_t piece = count;
      if (limit_ >= 0) {
        piece = std::min<std::size_t>(piece, static_cast<std::size_t>(limit_ - total_));
      }
      if (piece == 0) {
        return Sent::kLimit;
      }
      // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE; without it SIGPIPE
      // would by default end the whole process.
      const ssize_t sent = ::send(connection_, data, piece, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) {
          continue;
        }
        error_ = errno;
        return Sent::kClientGone;
      }
      data += sent;
      count -= static_cast<std::size_t>(sent);
      total_ += sent;
    }
    // Data that ends exactly on the limit also gives kLimit, so the caller stops there and does
    // not take another frame first.
    return limit_ >= 0 && total_ >= limit_ ? Sent::kLimit : Sent::kAll;
  }

  std::int64_t total() const { return total_; }
  int error() const { return error_; }

 private:
  int connection_;
  std::int64_t limit_;
  std::int64_t total_ = 0;
  int error_ = 0;
};

std::string clientGone(int error) {
  if (error == ECONNRESET) {
    return "the client reset the connection";
  }
  if (error == EPIPE) {
    return "the client closed the connection";
  }
  return std::string("send failed: ") + std::strerror(error);
}

// Waits, reading and dropping whatever comes, until the client goes.
void waitForClientToLeave(int connection) {
  // There is no time limit here: only the client's close or a receive error ends the wait.
  std::vector<unsigned char> scratch(4096);
  for (;;) {
    const ssize_t received = recv(connection, scratch.data(), scratch.size(), 0);
    if (received == 0 || (received < 0 && errno != EINTR)) {
      return;
    }
  }
}

// Waits, up to a few seconds, until every byte sent has been acknowledged.
void waitUntilDelivered(int connection) {
  // 5000 rounds of 1 ms, so about five seconds at the least before giving up.
  for (int i = 0; i < 5000; ++i) {
    int queued = 0;
    // SIOCOUTQ gives the bytes in the send queue that are not yet acknowledged; if the query
    // fails, the wait ends at once.
    if (ioctl(connection, SIOCOUTQ, &queued) != 0 || queued == 0) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

SessionOutcome serveViewer(int connection, const Options& options, FrameFeed& feed,
                           const std::string& client, ViewerStats& stats, std::FILE* frameLog) {
  SessionOutcome outcome;
  if (options.noRequest) {
    outcome.request = "no start request awaited";
  } else {
    // A client refused here has not joined the feed yet, so this return owes no feed.leave().
    const std::string problem = readStartRequest(connection, options.requestTimeoutMs);
    if (!problem.empty()) {
      outcome.request = problem;
      outcome.ending = "closed by the server";
      close(connection);
      return outcome;
    }
    outcome.request = "start request ok";
  }

  // The test aids that stop the stream at a byte offset: the first one wins.
  std::int64_t limit = -1;
  enum class AtLimit { kClose, kReset, kStall } atLimit = AtLimit::kClose;
  auto consider = [&](std::int64_t offset, AtLimit what) {
    // Negative offsets are switched off. With resetAfter 500 and stallAfter 300 the limit becomes
    // 300 with kStall; on equal offsets the one considered earlier stays, in the order close,
    // reset, stall.
    if (offset >= 0 && (limit < 0 || offset < limit)) {
      limit = offset;
      atLimit = what;
    }
  };
  consider(options.closeAfter, AtLimit::kClose);
  consider(options.resetAfter, AtLimit::kReset);
  consider(options.stallAfter, AtLimit::kStall);

  Sender sender(connection, limit);
  Sent sent = Sent::kAll;
  if (options.prefix > 0) {
    // The prefix goes through the same sender, so its bytes count towards the limit; a limit
    // inside it keeps the frame loop from starting.
    const std::vector<unsigned char> prefix(static_cast<std::size_t>(options.prefix), 0xFF);
    sent = sender.send(prefix.data(), prefix.size());
  }

  // Without a chunk size a frame goes to the sender in one piece, and pauseMs then falls once
  // after each frame.
  const std::size_t piece =
      options.chunk > 0 ? static_cast<std::size_t>(options.chunk) : wire::kFrameBytes;
  // Counts whole frames and leaves the prefix out: the prefix plus two and a half frames gives 2.
  // The max keeps the result at 0 when the prefix itself was cut short.
  const auto frameCount = [&] {
    return std::max<std::int64_t>(0, sender.total() - options.prefix) /
           static_cast<std::int64_t>(wire::kFrameBytes);
  };
  bool sourceEnded = false;
  // The loop below is left only by break or by its condition, never by return, so feed.leave() is
  // always reached.
  feed.join();
  stats.streaming = true;
  std::int64_t last = -1;  // the source's number of the frame sent last
  for (std::int64_t k = 0; sent == Sent::kAll; ++k) {
    if (options.frames >= 0 && k >= options.frames) {
      break;
    }
    // The number passed is that of the last frame sent, -1 at first; null is taken as the end of
    // the source.
    const FrameFeed::Frame* frame = feed.take(last);
    if (frame == nullptr) {
      sourceEnded = true;
      break;
    }
    // The gap in the source's numbers is what this viewer missed: 10 after 7 adds 2. The first
    // frame adds nothing, wherever in the source the viewer came in.
    if (last >= 0) {
      outcome.skipped += frame->number - last - 1;
      stats.skipped = outcome.skipped;
    }
    last = frame->number;
    const unsigned char* data = frame->image.data;
    for (std::size_t offset = 0; offset < wire::kFrameBytes && sent == Sent::kAll;
         offset += piece) {
      sent = sender.send(data + offset, std::min(piece, wire::kFrameBytes - offset));
      if (options.pauseMs > 0 && sent == Sent::kAll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options.pauseMs));
      }
      stats.bytes = sender.total();
    }
    // Done however the sending went, so that a frame cut short by a limit or a lost client is
    // given back too.
    feed.release(frame);
    stats.framesSent = frameCount();
    // Frame k is logged only once k + 1 whole frames are out. A limit that falls exactly on a
    // frame's end still gets its line; one in the middle of the frame does not.
    if (frameLog != nullptr && sent != Sent::kClientGone && frameCount() > k) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      std::fprintf(frameLog, "%lld %lld %lld %s\n", static_cast<long long>(k),
                   static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                   static_cast<long long>(last), client.c_str());
      // Flushed for each frame, so the log can be followed while the stream runs.
      std::fflush(frameLog);
    }
  }
  stats.streaming = false;
  feed.leave();
  outcome.framesSent = frameCount();

  const std::string bytes = std::to_string(sender.total()) + " bytes";
  if (sent == Sent::kClientGone) {
    outcome.ending = clientGone(sender.error());
  } else if (sent == Sent::kLimit && atLimit == AtLimit::kReset) {
    // An abortive close drops what is still queued here, so the viewer is given
    // the time to take the bytes it was promised.
    waitUntilDelivered(connection);
    // Lingering switched on with a time of zero makes the close() below send a reset instead of an
    // orderly end.
    const linger reset{1, 0};
    setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    outcome.ending = "reset by the server after " + bytes;
  } else if (sent == Sent::kLimit && atLimit == AtLimit::kStall) {
    waitForClientToLeave(connection);
    outcome.ending = "stalled after " + bytes + " until the client left";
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
