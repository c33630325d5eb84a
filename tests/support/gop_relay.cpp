/*
 * Relays a live MPEG-TS stream from loopback UDP to TCP clients, starting each with a replay from
 * the last keyframe. The constructor opens both sockets and starts one thread, whose loop hands
 * datagrams to take() and new connections to accept(). Both work under the mutex on the stored
 * tables, the stored stream and the client list, and keptSince() takes the same mutex to read from
 * other threads.
 */
#include "support/gop_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

constexpr std::size_t kTsPacket = 188;
constexpr int kProgramAssociationPid = 0;

sockaddr_in loopbackPort(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The PID is 13 bits: the low five of byte 1, then byte 2. Bytes 0x41 0x00 give 0x100, as the mask
// drops the unit start flag 0x40.
int pidOf(const unsigned char* packet) {
  return ((packet[1] & 0x1F) << 8) | packet[2];
}

// A packet that starts a PES whose adaptation field marks a random access point.
bool startsKeyframe(const unsigned char* packet) {
  const bool unitStart = (packet[1] & 0x40) != 0;
  const bool adaptation = (packet[3] & 0x20) != 0;
  // Byte 4 is the adaptation field's length; at zero there is no flags byte, so byte 5 must not be
  // read as one.
  return unitStart && adaptation && packet[4] > 0 && (packet[5] & 0x40) != 0;
}

void sendAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error here, not a SIGPIPE that
    // would end the process.
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      return;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

}  // namespace

GopRelay::GopRelay(int udpPort) {
  udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in from = loopbackPort(udpPort);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  sockaddr_in mine = loopbackPort(0);
  socklen_t length = sizeof mine;
  const int room = 4 << 20;
  setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  if (bind(udp_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&mine), sizeof mine) != 0 ||
      listen(listener_, 8) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&mine), &length) != 0) {
    throw std::runtime_error(std::string("the relay cannot start: ") + std::strerror(errno));
  }
  port_ = ntohs(mine.sin_port);
  thread_ = std::thread([this] { run(); });
}

GopRelay::~GopRelay() {
  stopping_ = true;
  // The thread uses the sockets and clients_, so it must end before they are closed. The 100 ms
  // poll timeout lets it notice stopping_ without traffic.
  thread_.join();
  for (const int client : clients_) {
    close(client);
  }
  close(listener_);
  close(udp_);
}

GopRelay::Clock::time_point GopRelay::keptSince() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return keptSince_;
}

void GopRelay::run() {
  std::vector<unsigned char> datagram(65536);
  while (!stopping_) {
    pollfd wait[2] = {{udp_, POLLIN, 0}, {listener_, POLLIN, 0}};
    if (poll(wait, 2, 100) <= 0) {
      continue;
    }
    if ((wait[0].revents & POLLIN) != 0) {
      const ssize_t got = recv(udp_, datagram.data(), datagram.size(), 0);
      if (got > 0) {
        take(datagram.data(), static_cast<std::size_t>(got));
      }
    }
    if ((wait[1].revents & POLLIN) != 0) {
      accept();
    }
  }
}

void GopRelay::take(const unsigned char* data, std::size_t size) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t at = 0; at + kTsPacket <= size; at += kTsPacket) {
    const unsigned char* packet = data + at;
    if (packet[0] != 0x47) {
      continue;
    }
    if (pidOf(packet) == kProgramAssociationPid) {
      // Each association packet starts the tables afresh; the size test below then admits one map
      // packet until the next association.
      tables_.assign(packet, packet + kTsPacket);
    } else if (tables_.size() == kTsPacket && (packet[1] & 0x40) != 0 && packet[4] == 0 &&
               packet[5] == 0x02) {
      tables_.insert(tables_.end(), packet, packet + kTsPacket);  // the program map, after it
    }
    if (startsKeyframe(packet)) {
      kept_.clear();
      keptSince_ = Clock::now();
    }
    if (keptSince_ != Clock::time_point{}) {
      kept_.insert(kept_.end(), packet, packet + kTsPacket);
    }
  }
  for (const int client : clients_) {
    sendAll(client, data, size);
  }
}

void GopRelay::accept() {
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) {
    return;
  }
  // Held across the replay and the push_back, so that no datagram falls between the two or arrives
  // twice.
  const std::lock_guard<std::mutex> lock(mutex_);
  sendAll(client, tables_.data(), tables_.size());
  sendAll(client, kept_.data(), kept_.size());
  clients_.push_back(client);
}
