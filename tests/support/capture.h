// Pixels read off a screen, and where a frame stands among them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Pixels as blue, green, red bytes, rows top to bottom.
struct Capture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> bgr;
  const unsigned char* at(int x, int y) const {
    return &bgr[(static_cast<std::size_t>(y) * width + x) * 3];
  }
  std::size_t stride() const { return static_cast<std::size_t>(width) * 3; }
};

struct Point {
  int x;
  int y;
};

// The test pattern's frame number where its marker stands in the capture, if
// one shows whole.
std::optional<unsigned> patternNumber(const Capture& capture);

// A binary PPM (P6, 8 bits a sample), as grim writes it; nothing if it is not one.
std::optional<Capture> parsePpm(const std::string& bytes);

// True when the capture shows frame (960x540 BGR) at origin, each of its pixels
// as a scale x scale block, exactly.
bool showsFrame(const Capture& capture, Point origin, const std::vector<unsigned char>& frame,
                int scale = 1);

// Where frame stands in the capture, if it does, whole and exact, each pixel a
// scale x scale block.
std::optional<Point> findFrame(const Capture& capture, const std::vector<unsigned char>& frame,
                               int scale = 1);
