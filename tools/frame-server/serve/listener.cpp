#include "serve/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "wire.h"

namespace {

constexpr int kUnsentBytes = 128 * 1024;

}  // namespace

int listenOn(const Options& options, std::string& error, bool& given) {
  given = false;
  // A socket from systemd (frame-server.socket, or systemd-socket-activate):
  // its unit says where it listens.
  const int sockets = sd_listen_fds(1);
  if (sockets > 1) {
    error = "systemd gave " + std::to_string(sockets) +
            " sockets; frame-server takes one (one ListenStream= in frame-server.socket)";
    return -1;
  }
  if (sockets == 1) {
    const int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket_inet(fd, AF_INET, SOCK_STREAM, 1, 0) <= 0) {
      error =
          "the socket that systemd gave is not an IPv4 TCP socket that listens: give "
          "ListenStream= an IPv4 address and port, as in 127.0.0.1:2769";
      return -1;
    }
    // Non-blocking, as the server's own below.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    given = true;
    return fd;
  }
  // Non-blocking, so that the workers that wait for a connection together can
  // lose the race for it without blocking.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) {
    error = std::strerror(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options.port));
  inet_pton(AF_INET, options.bind.c_str(), &address.sin_addr);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0) {
    error = std::strerror(errno);
    close(listener);
    return -1;
  }
  return listener;
}

std::string describe(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

bool allowed(const Options& options, const sockaddr_in& address) {
  if (options.allow.empty()) {
    return true;
  }
  const std::uint32_t host = ntohl(address.sin_addr.s_addr);
  return std::any_of(options.allow.begin(), options.allow.end(),
                     [&](const Network& network) { return network.contains(host); });
}

bool isLoopback(const std::string& address) {
  in_addr parsed{};
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && isLoopback(ntohl(parsed.s_addr));
}

void setUpViewerSocket(int connection, const Options& options, bool loopback) {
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
  const auto userTimeout = static_cast<unsigned>(std::lround(options.sendTimeoutS * 1000));
  setsockopt(connection, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  const int on = 1;
  const int idle = std::max(1, static_cast<int>(std::lround(options.sendTimeoutS / 2)));
  const int interval = 1;
  const int probes = idle;
  setsockopt(connection, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(connection, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(connection, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(connection, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}
