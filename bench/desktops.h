// video-client at 30 frames/s on five kinds of desktop, in one run: bare
// Xvfb, and a headless sway and GNOME Shell, each natively on Wayland and
// through its Xwayland. The CPU a frame costs the viewer and the display
// server, the time to the first frame on the screen, and the viewer's memory.
#pragma once

#include <string>
#include <vector>

#include "settings.h"

struct DesktopRun {
  std::string desktop;
  double fps = 0;
  double viewerMsPerFrame = 0;
  double displayMsPerFrame = 0;  // Xvfb, or the compositor with its Xwayland
  double firstFrameMs = 0;
  double rssMb = 0;
  double pssMb = 0;
  std::string problem;
};

std::vector<DesktopRun> measureDesktops(const Settings& settings);
std::string desktopsSection(const std::vector<DesktopRun>& runs);
