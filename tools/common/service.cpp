#include "service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

#include "redact.h"

namespace service {

namespace {

void tell(const std::string& fields) {
  sd_notify(0, fields.c_str());
}

// One line: systemd shows STATUS= as it stands, up to its first newline.
std::string statusField(const std::string& status) {
  return "STATUS=" + withoutSecrets(status.substr(0, status.find('\n')));
}

}  // namespace

HandedSocket handedSocket() {
  HandedSocket handed;
  handed.count = sd_listen_fds(1);
  if (handed.count <= 0) {
    return handed;
  }
  if (handed.count > 1) {
    handed.kind = HandedSocket::Kind::kSeveral;
    return handed;
  }
  const int fd = SD_LISTEN_FDS_START;
  if (sd_is_socket_inet(fd, AF_INET, SOCK_STREAM, 1, 0) <= 0) {
    handed.kind = HandedSocket::Kind::kNotIPv4Listening;
    return handed;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  handed.kind = HandedSocket::Kind::kOne;
  handed.fd = fd;
  return handed;
}

bool listening() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void ready(const std::string& status) {
  tell("READY=1\n" + statusField(status));
}

void update(const std::string& status) {
  tell("WATCHDOG=1\n" + statusField(status));
}

std::chrono::milliseconds aliveEvery() {
  std::uint64_t limitUs = 0;
  if (sd_watchdog_enabled(0, &limitUs) <= 0 || limitUs == 0) {
    return std::chrono::milliseconds(0);
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(limitUs / 2000));
}

void stopping(const std::string& status) {
  tell("STOPPING=1\n" + statusField(status));
}

}  // namespace service
