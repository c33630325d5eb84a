// What the frame server's sources cost a frame.
#pragma once

struct SourceCost {
  double pattern = 0;      // ms to draw a test pattern frame
  double decode1080p = 0;  // ms to decode and fit a 1080p MJPG frame
};

SourceCost measureSources();
