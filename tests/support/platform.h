// How a program shows its window on a Wayland desktop.
#pragma once

#include <ostream>
#include <string>
#include <vector>

enum class Platform {
  kWayland,   // natively, as a Wayland client (Qt's Wayland plugin)
  kXwayland,  // as an X client, through the compositor's Xwayland (Qt's X plugin)
};

inline std::string nameOf(Platform platform) {
  return platform == Platform::kWayland ? "Wayland" : "Xwayland";
}

// The environment of a program on a Wayland desktop: the session's, then
// extra ("NAME=value"); with kXwayland, Qt is told to use X.
inline std::vector<std::string> programEnvironment(std::vector<std::string> session,
                                                   const std::vector<std::string>& extra,
                                                   Platform platform) {
  session.insert(session.end(), extra.begin(), extra.end());
  if (platform == Platform::kXwayland) {
    session.emplace_back("QT_QPA_PLATFORM=xcb");
  }
  return session;
}

// Found by GoogleTest next to Platform, for the names in its output.
inline void PrintTo(Platform platform, std::ostream* out) {
  *out << nameOf(platform);
}
