// How a video file or a network stream is opened and decoded.
#pragma once

#include <cstdint>
#include <string>

class Stop;

struct MediaSettings {
  // Open and read: a stream that gives nothing for this long has failed. 0: no limit.
  double timeoutS = 0;
  // A live stream: probed briefly and decoded with no frame delay of its own.
  bool live = false;
  std::string rtspTransport = "tcp";
  // A live stream whose packets come, but with no keyframe yet, is waited
  // for this long before it counts as one that decodes to nothing.
  double keyframeWaitS = 0;
  // Pictures from the first packets that decode, before the first keyframe
  // too (built on gray, and counted as damaged), rather than from the first
  // keyframe or recovery point on.
  bool showBeforeKeyframe = false;
  bool stretch = false;
  // A stream whose pictures have more pixels is refused before they are
  // decoded; 0: no bound.
  std::int64_t mostPixels = 0;
  const Stop* stop = nullptr;  // when requested, a wait inside the libraries ends at once
};
