// The signals that stop the server cleanly: SIGTERM, SIGINT and SIGHUP (a
// closed terminal). Blocked from the launcher's first instruction on, and
// taken by the server's loop alone, through a descriptor.
#pragma once

#include <csignal>

inline sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

inline const char* stopSignalName(int signal) {
  return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
}
