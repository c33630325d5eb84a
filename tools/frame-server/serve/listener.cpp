/*
 * Gets the server its listening IPv4 socket, from systemd or by socket, bind and listen, and
 * answers questions about addresses: their text, whether the allow list admits them, whether they
 * are loopback. Both ways set the socket non-blocking and close-on-exec; a failure gives -1, with
 * the reason in error.
 */
#include "serve/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Connections that the kernel holds, handshake done, until the acceptor takes them.
constexpr int kListenBacklog = 64;

}  // namespace

int listenOn(const Options& options, std::string& error, bool& given) {
  given = false;
  // A socket from systemd (frame-server.socket, or systemd-socket-activate):
  // its unit says where it listens.
  const int sockets = sd_listen_fds(1);
  // Zero, or the negative result of a failed look-up, passes both tests, and the server opens a
  // socket of its own.
  if (sockets > 1) {
    error = "systemd gave " + std::to_string(sockets) +
            " sockets; frame-server takes one (one ListenStream= in frame-server.socket)";
    return -1;
  }
  if (sockets == 1) {
    const int fd = SD_LISTEN_FDS_START;
    // Positive means a match, 0 a mismatch and negative a failed check, so the last two are
    // refused; port 0 accepts whatever port the unit chose.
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
  // Non-blocking: the acceptor takes every connection that waits, then polls.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) {
    error = std::strerror(errno);
    return -1;
  }
  const int on = 1;
  // Lets a restarted server bind while connections of its last run linger in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options.port));
  inet_pton(AF_INET, options.bind.c_str(), &address.sin_addr);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, kListenBacklog) != 0) {
    // Read before close(), which may overwrite errno.
    error = std::strerror(errno);
    close(listener);
    return -1;
  }
  return listener;
}

std::string addressAndPort(const sockaddr_in& address) {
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

// Text that is not a dotted IPv4 address, such as localhost, is not looked up and gives false.
bool isLoopback(const std::string& address) {
  in_addr parsed{};
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && isLoopback(ntohl(parsed.s_addr));
}
