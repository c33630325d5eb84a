/*
 * pictureArea finds the centred rectangle a picture fills in the output frame, and clearBars
 * blackens what lies around it.
 */
#include "sources/fit.h"

#include <algorithm>
#include <cmath>

#include "wire.h"

cv::Rect pictureArea(int width, int height, double aspect, bool stretch) {
  const cv::Size full(wire::kColumns, wire::kRows);
  if (stretch) {
    return {0, 0, full.width, full.height};
  }
  if (!std::isfinite(aspect) || aspect <= 0) {
    aspect = 1.0;
  }
  const double shown = std::max(1, width) * aspect;
  // The smaller ratio lets both sides fit: in a 960x540 frame, 640x480 at aspect 1 gets min(1.5,
  // 1.125), so 720x540 at x 120.
  const double scale =
      std::min(full.width / shown, static_cast<double>(full.height) / std::max(1, height));
  cv::Rect area;
  // A very thin picture could round to 0, so at least one pixel is kept.
  area.width = std::clamp(static_cast<int>(std::lround(shown * scale)), 1, full.width);
  area.height =
      std::clamp(static_cast<int>(std::lround(std::max(1, height) * scale)), 1, full.height);
  area.x = (full.width - area.width) / 2;
  area.y = (full.height - area.height) / 2;
  return area;
}

void clearBars(cv::Mat& frame, const cv::Rect& area) {
  const int width = frame.cols;
  const int height = frame.rows;
  frame(cv::Rect(0, 0, width, area.y)).setTo(cv::Scalar::all(0));
  frame(cv::Rect(0, area.br().y, width, height - area.br().y)).setTo(cv::Scalar::all(0));
  // The side bars cover only the picture's rows, as the two above span the full width.
  frame(cv::Rect(0, area.y, area.x, area.height)).setTo(cv::Scalar::all(0));
  frame(cv::Rect(area.br().x, area.y, width - area.br().x, area.height)).setTo(cv::Scalar::all(0));
}
