/*
 * Starts a frame-relay process on a port the system picks and reads that port back from its
 * standard error. Beside it, a client collects on its own thread whatever a loopback connection
 * delivers, appending to one byte vector under the mutex that its accessors take as well. A held
 * client connects but leaves the data unread, so the sender's side fills up.
 */
#include "support/relay_process.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/server_process.h"

namespace {

constexpr int kHeldReceiveBuffer = 4096;
constexpr int kReadWaitMs = 100;

}  // namespace

RelayProcess::RelayProcess(const std::string& source, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"--source", source, "--port", "0", "--status-every", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  process_ = std::make_unique<Process>(binaryPath("tools/frame-relay/frame-relay"), args);
  // Without the line within 30 seconds, port_ keeps its 0.
  if (process_->waitForErr("listening on ", std::chrono::seconds(30))) {
    port_ = listeningPort(*process_);
  }
}

StreamClient::StreamClient(int port, bool held) : held_(held) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (held) {
    // Before the connect, so that the window it offers stays small.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kHeldReceiveBuffer, sizeof kHeldReceiveBuffer);
  }
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves fd_ at -1, so run() returns at once and ended() stays false.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    close(fd_);
    fd_ = -1;
  }
  // Started last, since run() reads fd_, which must be settled by then.
  thread_ = std::thread(&StreamClient::run, this);
}

StreamClient::~StreamClient() {
  stopping_ = true;
  // Joined before the close, so that the thread cannot poll a descriptor already given back; it
  // sees the flag within about kReadWaitMs.
  thread_.join();
  if (fd_ >= 0) {
    close(fd_);
  }
}

void StreamClient::run() {
  std::vector<std::uint8_t> buffer(1 << 16);
  while (!stopping_ && fd_ >= 0) {
    if (held_) {
      // With no descriptors, poll is a plain sleep; a held client therefore does not notice the
      // connection's end either.
      poll(nullptr, 0, kReadWaitMs);
      continue;
    }
    pollfd wait{fd_, POLLIN, 0};
    if (poll(&wait, 1, kReadWaitMs) <= 0) {
      continue;
    }
    const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
    // An orderly end (0) and an error (-1) both count as ended.
    if (got <= 0) {
      ended_ = true;
      return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    bytes_.insert(bytes_.end(), buffer.begin(), buffer.begin() + got);
  }
}

std::vector<std::uint8_t> StreamClient::bytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

std::size_t StreamClient::size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return bytes_.size();
}
