// Where a picture of another size stands in the 960x540 frame: stretched
// over all of it, or letterboxed (its shape kept, as large as fits, centred,
// with black bars on the free sides).
#pragma once

#include <opencv2/core.hpp>

// The picture's area in the frame, for a picture of width by height pixels
// that are aspect times as wide as they are high.
cv::Rect pictureArea(int width, int height, double aspect, bool stretch);

// Clears what the area leaves of frame (960x540): the bars. Done for every
// picture, since the server's buffers take their turns.
void clearBars(cv::Mat& frame, const cv::Rect& area);
