/*
 * Acts as a viewer that takes frames from the server on a thread of its own, at full speed or
 * slowed down as ReaderPace says. The thread sends the start request, then reads frame after
 * frame, checks the marker in each and records the intact ones. The test's thread gets copies of
 * these records under mutex_, and can wait for them with the functions at the end. stop() must
 * come from another thread than the reading one, as it joins it.
 */
#include "support/reader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string_view>

#include "marker.h"
#include "support/frames.h"
#include "support/process.h"
#include "support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

}  // namespace

// Without hashes each frame costs less time, and the hash in its record is 0.
ReaderPace quickPace(bool wholePictures) {
  ReaderPace pace;
  pace.hashes = false;
  pace.wholePictures = wholePictures;
  return pace;
}

Reader::Reader(int port, ReaderPace pace) : Reader(Connected{connectTo(port)}, pace) {}

Reader::Reader(Connected connection, ReaderPace pace) : fd_(connection.fd), pace_(pace) {
  // Started in the body, when the members are initialised, since run() uses them at once.
  thread_ = std::thread([this] { run(); });
}

void Reader::stop() {
  if (thread_.joinable()) {
    // The order matters: the flag ends the loops, shutdown() wakes a recv that is blocked, and the
    // descriptor is closed only after the join, so that the thread cannot read from a number that
    // has been reused. A second call finds nothing to join and does nothing.
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
}

std::vector<Seen> Reader::seen() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

std::vector<Clock::time_point> Reader::arrivals() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return arrived_;
}

std::size_t Reader::count() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return seen_.size();
}

void Reader::run() {
  std::vector<unsigned char> frame(kFrameBytes);
  // Asked for once the thread that reads is there, so that the first frame
  // does not wait for it to start.
  send(fd_, kStartRequest.data(), kStartRequest.size(), MSG_NOSIGNAL);
  const auto start = Clock::now();
  double taken = 0;  // bytes, for the byte rate
  while (!stopping_) {
    // While held, nothing is read, so the socket's buffers fill up and the sender feels a viewer
    // that has stalled.
    if (held_) {
      std::this_thread::sleep_for(milliseconds(1));
      continue;
    }
    Clock::time_point firstByte{};
    if (!readFrame(frame, start, taken, firstByte)) {
      ended_ = true;
      return;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Torn frames are included here but not in seen_, so the two lists may differ in length and
      // their indexes need not match.
      arrived_.push_back(Clock::now());
    }
    if (note(frame, firstByte) && pace_.pause.count() > 0) {
      std::this_thread::sleep_for(pace_.pause);  // a slow viewer
    }
  }
}

// Fills one frame; false means that the connection ended or failed, also when stop() shut it down,
// and a partly read frame is then dropped.
bool Reader::readFrame(std::vector<unsigned char>& frame, Clock::time_point start, double& taken,
                       Clock::time_point& firstByte) {
  std::size_t have = 0;
  while (have < frame.size()) {
    std::size_t want = frame.size() - have;
    if (pace_.bytesPerSecond > 0) {
      // Small reads, as a slow link delivers them: about fifty a second.
      want = std::min(want, std::clamp<std::size_t>(
                                static_cast<std::size_t>(pace_.bytesPerSecond / 50), 512, 16384));
    }
    const ssize_t got =
        recv(fd_, frame.data() + have, want, pace_.bytesPerSecond > 0 ? 0 : MSG_WAITALL);
    if (got <= 0) {
      return false;
    }
    if (have == 0) {
      firstByte = Clock::now();
    }
    have += static_cast<std::size_t>(got);
    if (pace_.bytesPerSecond > 0) {
      taken += static_cast<double>(got);
      // Reckoned from the start and the total, not from the last read, so that errors of the
      // sleeps do not add up: at 1000000 bytes a second, byte 500000 is due after half a second. A
      // reader that has fallen behind reads without sleeping until it has caught up.
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(taken / pace_.bytesPerSecond));
      while (Clock::now() < due && !stopping_) {
        // At most 10 ms at a time, so that stop() is noticed soon even at a low rate.
        std::this_thread::sleep_for(
            std::min<Clock::duration>(milliseconds(10), due - Clock::now()));
      }
    }
  }
  return true;
}

bool Reader::note(const std::vector<unsigned char>& frame, Clock::time_point firstByte) {
  const auto number = readMarker(frame.data(), kRowBytes);
  // A frame mixed from two pictures has different numbers in its upper and lower rows; each row in
  // kNumberRows must repeat the number at the top.
  const auto sameLower = [&] {
    return std::all_of(std::begin(kNumberRows), std::end(kNumberRows), [&](int row) {
      return readMarker(frame.data() + static_cast<std::size_t>(row) * kRowBytes, kRowBytes) ==
             number;
    });
  };
  if (!number || (pace_.wholePictures && !sameLower())) {
    // Counts a frame without a readable marker as well as a mixed one.
    ++torn_;
    return false;
  }
  const std::size_t hash = pace_.hashes
                               ? std::hash<std::string_view>{}(std::string_view(
                                     reinterpret_cast<const char*>(frame.data()), frame.size()))
                               : 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({*number, hash, firstByte, Clock::now()});
  }
  newest_ = *number;
  return true;
}

bool waitForFrames(const Reader& reader, std::size_t count) {
  // An ended connection stops the wait early, so the count is checked once more to tell success
  // from that or from a timeout.
  return pollUntil([&] { return reader.count() >= count || reader.ended(); }, seconds(30)) &&
         reader.count() >= count;
}

bool waitForFrameAfter(const Reader& reader, Clock::time_point when) {
  return pollUntil(
      [&] {
        const auto seen = reader.seen();
        return !seen.empty() && seen.back().at >= when;
      },
      seconds(60));
}

// Both ends of the span count as inside. Frames numbered 5, 6 and 9 give 3 frames and 2 skipped.
FramesIn framesIn(const std::vector<Seen>& seen, Clock::time_point from, Clock::duration length) {
  FramesIn taken;
  const Seen* previous = nullptr;
  for (const Seen& frame : seen) {
    if (frame.at < from || frame.at > from + length) {
      continue;
    }
    ++taken.frames;
    // A number that repeats or goes back adds no skips, and neither does a gap before the first
    // frame inside the span.
    if (previous != nullptr && frame.number > previous->number) {
      taken.skipped += frame.number - previous->number - 1;
    }
    previous = &frame;
  }
  return taken;
}
