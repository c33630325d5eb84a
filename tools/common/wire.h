// What the frame server and its viewers agree on. The viewer states these on
// its own side; the end-to-end tests prove that the two sides match.
#pragma once

#include <cstddef>

namespace wire {

constexpr int kDefaultPort = 2769;
constexpr unsigned char kStartRequest[2] = {0x31, 0x00};

// A frame: 540 rows of 960 pixels of blue, green, red; no header.
constexpr int kRows = 540;
constexpr int kColumns = 960;
constexpr int kChannels = 3;
constexpr std::size_t kFrameBytes = static_cast<std::size_t>(kRows) * kColumns * kChannels;

}  // namespace wire
