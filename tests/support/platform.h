// How a program shows its window on a Wayland desktop.
#pragma once

#include <ostream>
#include <string>

enum class Platform {
  kWayland,   // natively, as a Wayland client (Qt's Wayland plugin)
  kXwayland,  // as an X client, through the compositor's Xwayland (Qt's X plugin)
};

inline std::string nameOf(Platform platform) {
  return platform == Platform::kWayland ? "Wayland" : "Xwayland";
}

// Found by GoogleTest next to Platform, for the names in its output.
inline void PrintTo(Platform platform, std::ostream* out) {
  *out << nameOf(platform);
}
