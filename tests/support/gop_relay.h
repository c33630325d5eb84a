// A relay of a camera's MPEG-TS for the tests, as a site's relay does it: it
// takes the stream as UDP datagrams, keeps it from its latest keyframe (the
// packet that MPEG-TS marks as a random access point) with the latest
// program tables, and sends each new TCP client all it keeps at once, a
// burst of the seconds since that keyframe, then the stream as it comes.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

class GopRelay {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the stream on the loopback's UDP port udpPort.
  explicit GopRelay(int udpPort);
  ~GopRelay();
  GopRelay(const GopRelay&) = delete;
  GopRelay& operator=(const GopRelay&) = delete;

  // The TCP port that clients connect to.
  int port() const { return port_; }
  // When the keyframe it keeps the stream from came; the clock's epoch if none has.
  Clock::time_point keptSince() const;

 private:
  void run();
  // One datagram's MPEG-TS packets: kept, and sent to the clients.
  void take(const unsigned char* data, std::size_t size);
  void accept();

  int udp_ = -1;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<unsigned char> tables_;  // the latest program association and map
  std::vector<unsigned char> kept_;    // from the latest keyframe on
  Clock::time_point keptSince_{};
  std::vector<int> clients_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
