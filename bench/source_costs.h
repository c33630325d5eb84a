// What the frame server's sources cost a frame.
#pragma once

struct SourceCost {
  double pattern = 0;      // ms to draw a test pattern frame
  double decode1080p = 0;  // ms to decode and fit a 1080p MJPG frame
  // The same for a 1080p H.264 clip, as a camera sends (0 without ffmpeg).
  double decode1080pH264 = 0;
  // ms of the frozen-picture check a picture (--frozen-after), on each
  // picture just decoded and fitted: of the MJPG clip's and the H.264 clip's.
  double frozenCheckMjpg = 0;
  double frozenCheckH264 = 0;
};

SourceCost measureSources();
