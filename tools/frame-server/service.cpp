/*
 * Builds the notes for systemd and sends them with sd_notify: a state field first, then the status
 * text, cut to one line and put through withoutSecrets.
 */
#include "service.h"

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
  // Without a newline find() gives npos, and substr then keeps the whole text.
  return "STATUS=" + withoutSecrets(status.substr(0, status.find('\n')));
}

}  // namespace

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
  // Turns microseconds into milliseconds and halves them in one division: a limit of 30000000 us
  // gives 15000 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(limitUs / 2000));
}

void stopping(const std::string& status) {
  tell("STOPPING=1\n" + statusField(status));
}

}  // namespace service
