// What a program and its service manager (systemd) say to each other: the
// listening socket that a .socket unit hands over; and that the program
// listens, where it stands, and that it is still alive. Nothing is sent where
// no service manager listens, as on a command line.
#pragma once

#include <chrono>
#include <string>

namespace service {

// The listening socket that the service manager handed over (LISTEN_FDS), if
// it handed one over: none, one IPv4 TCP socket that listens (fd, made
// non-blocking), several (count of them), or one of another kind.
struct HandedSocket {
  enum class Kind { kNone, kOne, kSeveral, kNotIPv4Listening };
  Kind kind = Kind::kNone;
  int fd = -1;
  int count = 0;
};
HandedSocket handedSocket();

// Whether a service manager listens for these notes.
bool listening();

// The server listens: a unit of Type=notify counts as started from here.
void ready(const std::string& status);

// The text that `systemctl status` shows, and a sign of life for the watchdog.
void update(const std::string& status);

// How often the watchdog (WatchdogSec=) wants a sign of life: half its
// limit; zero when nothing watches.
std::chrono::milliseconds aliveEvery();

// The server stops; the service manager waits for its exit.
void stopping(const std::string& status);

}  // namespace service
