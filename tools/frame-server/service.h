// What the service manager (systemd, for frame-server.service) is told: that
// the server listens, where it stands, and that it is still alive. Nothing is
// sent where no service manager listens, as on a command line.
#pragma once

#include <chrono>
#include <string>

namespace service {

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
