// The frame-number marker of the test pattern: kMarkerBits blocks of
// kMarkerBlock square pixels from the top left corner, least significant bit
// first, white for a one and black for a zero, then one block of kFinderColour
// to find the marker by. Tools that look at the pattern, on the wire or on the
// screen, read the frame number back with readMarker.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <utility>

constexpr int kMarkerBits = 16;
constexpr int kMarkerBlock = 16;
constexpr unsigned char kFinderColour[3] = {255, 0, 128};  // blue, green, red

// True when a BGR pixel is near the finder colour (a screen may blend a little).
inline bool isFinderColour(const unsigned char* pixel) {
  return std::abs(pixel[0] - kFinderColour[0]) < 24 && std::abs(pixel[1] - kFinderColour[1]) < 24 &&
         std::abs(pixel[2] - kFinderColour[2]) < 24;
}

// The frame number in BGR pixels whose marker starts at topLeft, rows stride
// bytes apart; nothing when the finder block is not there or a block is
// neither black nor white (caught between two frames).
inline std::optional<unsigned> readMarker(const unsigned char* topLeft, std::size_t stride) {
  const unsigned char* row = topLeft + stride * (kMarkerBlock / 2);
  // The middle of block number block in that row.
  auto middle = [&](int block) {
    return row + static_cast<std::size_t>(block * kMarkerBlock + kMarkerBlock / 2) * 3;
  };
  if (!isFinderColour(middle(kMarkerBits))) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (int bit = 0; bit < kMarkerBits; ++bit) {
    const unsigned char* pixel = middle(bit);
    const int level = (pixel[0] + pixel[1] + pixel[2]) / 3;
    if (level > 64 && level < 192) {
      return std::nullopt;
    }
    value |= (level >= 192 ? 1U : 0U) << bit;
  }
  return value;
}

// Where the marker starts (column, row) in BGR pixels of width by height, rows
// stride bytes apart: the first place with a whole finder block after room
// for the bits.
inline std::optional<std::pair<int, int>> locateMarker(const unsigned char* pixels, int width,
                                                       int height, std::size_t stride) {
  const int offset = kMarkerBits * kMarkerBlock;
  auto finder = [&](int x, int y) {
    return isFinderColour(pixels + static_cast<std::size_t>(y) * stride +
                          static_cast<std::size_t>(x) * 3);
  };
  for (int y = 0; y + kMarkerBlock <= height; ++y) {
    for (int x = offset; x + kMarkerBlock <= width; ++x) {
      if (finder(x, y) && finder(x + kMarkerBlock - 1, y) && finder(x, y + kMarkerBlock - 1) &&
          finder(x + kMarkerBlock - 1, y + kMarkerBlock - 1)) {
        return std::make_pair(x - offset, y);
      }
    }
  }
  return std::nullopt;
}
