// How a program shows its window on a Wayland desktop.
#pragma once

enum class Platform {
  kWayland,   // natively, as a Wayland client (Qt's Wayland plugin)
  kXwayland,  // as an X client, through the compositor's Xwayland (Qt's X plugin)
};
