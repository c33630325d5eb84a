// The real frame-relay on a free port of the loopback, fed by a stream that
// the test serves, and the MPEG-TS that a client of it is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

class RelayProcess {
 public:
  // Starts frame-relay --source source --port 0, and extra options.
  explicit RelayProcess(const std::string& source, const std::vector<std::string>& extra = {});
  int port() const { return port_; }  // 0 if it did not come to listen
  Process& process() { return *process_; }
  // The frame server's --source for this relay, on the loopback or at address
  // (with --bind).
  std::string url(const std::string& address = "127.0.0.1") const {
    return "tcp://" + address + ":" + std::to_string(port_);
  }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// A client of the relay on a thread of its own: takes what comes, or, held,
// takes nothing (a stalled desktop; its receive buffer is small then, as the
// test asks), and keeps every byte.
class StreamClient {
 public:
  explicit StreamClient(int port, bool held = false);
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  std::vector<std::uint8_t> bytes() const;
  std::size_t size() const;
  // The relay closed the connection.
  bool ended() const { return ended_; }

 private:
  void run();

  int fd_ = -1;
  const bool held_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
  std::thread thread_;
};
