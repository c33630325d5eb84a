// Frames decoded by the image library: video files, images and cameras, each
// frame brought to 960x540 BGR.
#pragma once

#include <memory>
#include <string>

#include "source.h"

// Brings picture to 960x540 BGR in frame: grey and 4-channel pictures become
// BGR; other sizes are scaled to fit with the aspect ratio kept and black bars
// on the free sides, or stretched to fill.
void fitFrame(const cv::Mat& picture, cv::Mat& frame, bool stretch);

std::unique_ptr<FrameSource> openVideoFile(const std::string& path, const Options& options,
                                           std::string& error);
std::unique_ptr<FrameSource> openCamera(const std::string& source, const Options& options,
                                        std::string& error);
