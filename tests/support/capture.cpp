/*
 * Reads screen captures from PPM bytes and looks for known pictures in them. parsePpm turns the
 * file's red, green, blue samples into the blue, green, red order of Capture, the order in which
 * frames are compared too. findFrame tries places row by row with a cheap test of a few pixels and
 * hands a likely one to showsFrame, which compares the whole frame.
 */
#include "support/capture.h"

#include <cctype>
#include <cstring>

#include "marker.h"
#include "support/frames.h"

std::optional<unsigned> patternNumber(const Capture& capture) {
  const auto at = locateMarker(capture.bgr.data(), capture.width, capture.height, capture.stride());
  return at ? readMarker(capture.at(at->first, at->second), capture.stride()) : std::nullopt;
}

std::optional<Capture> parsePpm(const std::string& bytes) {
  // "P6", then width, height and the largest sample, each after white space,
  // then one white space character and the samples, red, green, blue.
  std::size_t at = 2;
  // Each call moves the shared position on, so the order of the calls decides which number is
  // read. The bound on value ends the digits before an int can overflow: 99999 may still take one
  // digit, 999999 takes none.
  auto number = [&]() -> std::optional<int> {
    while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at])) != 0) {
      ++at;
    }
    int value = 0;
    const std::size_t first = at;
    while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at])) != 0 &&
           value < 100000) {
      value = value * 10 + (bytes[at++] - '0');
    }
    return at == first ? std::nullopt : std::optional<int>(value);
  };
  if (bytes.compare(0, 2, "P6") != 0) {
    return std::nullopt;
  }
  const auto width = number();
  const auto height = number();
  const auto largest = number();
  if (!width || !height || largest != 255) {
    return std::nullopt;
  }
  // Just one byte is skipped here, since a first sample such as 32 or 10 would itself pass for
  // white space.
  ++at;
  Capture capture;
  capture.width = *width;
  capture.height = *height;
  // The cast comes first so that the product is formed in size_t. Fewer bytes than this are
  // refused; bytes after the last sample are ignored.
  const std::size_t size = static_cast<std::size_t>(*width) * *height * 3;
  if (bytes.size() < at + size) {
    return std::nullopt;
  }
  capture.bgr.resize(size);
  for (std::size_t i = 0; i < size; i += 3) {
    capture.bgr[i] = static_cast<unsigned char>(bytes[at + i + 2]);
    capture.bgr[i + 1] = static_cast<unsigned char>(bytes[at + i + 1]);
    capture.bgr[i + 2] = static_cast<unsigned char>(bytes[at + i]);
  }
  return capture;
}

bool showsFrame(const Capture& capture, Point origin, const std::vector<unsigned char>& frame,
                int scale) {
  if (origin.x < 0 || origin.y < 0 || origin.x + kColumns * scale > capture.width ||
      origin.y + kRows * scale > capture.height) {
    return false;
  }
  for (int y = 0; y < kRows * scale; ++y) {
    const unsigned char* shown = capture.at(origin.x, origin.y + y);
    // The division repeats each frame row scale times: at scale 2, y 0 and 1 both read row 0.
    const unsigned char* row = &frame[static_cast<std::size_t>(y / scale) * kRowBytes];
    if (scale == 1) {
      if (std::memcmp(shown, row, kRowBytes) != 0) {
        return false;
      }
      continue;
    }
    for (int x = 0; x < kColumns * scale; ++x) {
      if (std::memcmp(shown + static_cast<std::size_t>(x) * 3,
                      row + static_cast<std::size_t>(x / scale) * 3, 3) != 0) {
        return false;
      }
    }
  }
  return true;
}

std::optional<Point> findFrame(const Capture& capture, const std::vector<unsigned char>& frame,
                               int scale) {
  // The frame's first pixels are noise in every test that looks for a frame, so
  // the first place where the first of them shows is the only one worth checking whole.
  for (int y = 0; y + kRows * scale <= capture.height; ++y) {
    for (int x = 0; x + kColumns * scale <= capture.width; ++x) {
      bool first = true;
      // Steps of scale read one pixel out of each block, so sixteen frame pixels are tested at any
      // scale.
      for (int i = 0; i < 16 && first; ++i) {
        first = std::memcmp(capture.at(x + i * scale, y), &frame[static_cast<std::size_t>(i) * 3],
                            3) == 0;
      }
      if (first && showsFrame(capture, {x, y}, frame, scale)) {
        return Point{x, y};
      }
    }
  }
  return std::nullopt;
}
