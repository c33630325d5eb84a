// Pictures brought to 960x540 BGR: video files (decoded by FFmpeg's
// libraries) and still images (by the image library).
#pragma once

#include <memory>
#include <string>

#include "sources/source.h"

// Brings picture to 960x540 BGR in frame: grey and 4-channel pictures become
// BGR; other sizes are scaled to fit with the aspect ratio kept and black bars
// on the free sides, or stretched to fill.
void fitFrame(const cv::Mat& picture, cv::Mat& frame, bool stretch);

// A video file or an image by its path.
std::unique_ptr<FrameSource> openVideoFile(const std::string& path, const SourceSettings& settings,
                                           std::string& error);
