// video-client at 30 frames/s on three kinds of desktop, in one run: bare
// Xvfb, a headless sway natively on Wayland, and the same sway through its
// Xwayland. The CPU a frame costs the viewer and the display server.
#pragma once

#include <string>
#include <vector>

#include "settings.h"

struct DesktopRun {
  std::string desktop;
  double fps = 0;
  double viewerMsPerFrame = 0;
  double displayMsPerFrame = 0;  // Xvfb, or sway with its Xwayland
  std::string problem;
};

std::vector<DesktopRun> measureDesktops(const Settings& settings);
std::string desktopsSection(const std::vector<DesktopRun>& runs);
