#include "listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "service.h"

namespace {

// Connections that the kernel holds, handshake done, until the acceptor takes them.
constexpr int kListenBacklog = 64;

}  // namespace

Descriptor listenOn(const ListenSettings& settings, std::string& error, bool& given) {
  given = false;
  // A socket from systemd (frame-server.socket, or systemd-socket-activate):
  // its unit says where it listens.
  const service::HandedSocket handed = service::handedSocket();
  switch (handed.kind) {
    case service::HandedSocket::Kind::kSeveral:
      error = "systemd gave " + std::to_string(handed.count) +
              " sockets; frame-server takes one (one ListenStream= in frame-server.socket)";
      return {};
    case service::HandedSocket::Kind::kNotIPv4Listening:
      error =
          "the socket that systemd gave is not an IPv4 TCP socket that listens: give "
          "ListenStream= an IPv4 address and port, as in 127.0.0.1:2769";
      return {};
    case service::HandedSocket::Kind::kOne:
      given = true;
      return Descriptor(handed.fd);
    case service::HandedSocket::Kind::kNone:
      break;
  }
  // Non-blocking: the acceptor takes every connection that waits, then polls.
  Descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) {
    error = std::strerror(errno);
    return {};
  }
  const int on = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(settings.port));
  inet_pton(AF_INET, settings.bind.c_str(), &address.sin_addr);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), kListenBacklog) != 0) {
    error = std::strerror(errno);
    return {};
  }
  return listener;
}
