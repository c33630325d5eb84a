// The frames of the tests: what a frame is, and a stream of noise to cut them
// from. Noise catches swapped channels, shifted rows and bytes out of step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"

constexpr int kRows = 540;
constexpr int kColumns = 960;
constexpr int kRowBytes = kColumns * 3;
constexpr int kFrameBytes = kRows * kRowBytes;

// Byte number offset of the noise stream that seed names.
inline unsigned char noiseByte(std::uint64_t seed, std::uint64_t offset) {
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ULL + (offset >> 3) + 1;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<unsigned char>(z >> ((offset & 7) * 8));
}

inline std::vector<unsigned char> noiseBytes(std::uint64_t seed, std::uint64_t offset,
                                             std::size_t count) {
  std::vector<unsigned char> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = noiseByte(seed, offset + i);
  }
  return bytes;
}

// Frame k of the noise stream seed: its bytes k * kFrameBytes onwards.
inline std::vector<unsigned char> noiseFrame(std::uint64_t seed, std::uint64_t k) {
  return noiseBytes(seed, k * kFrameBytes, kFrameBytes);
}

// The rows where the live tests' frames carry their number: once at the top,
// as the pattern's marker, and again lower down, in each quarter of the
// picture, so that a picture put together from parts of two (a slice of it
// lost or late) is seen.
constexpr int kNumberRows[] = {0, 208, 336, 480};

// count noise frames of the stream seed, back to back, in a temporary raw file
// for the frame server's raw: source; the caller removes it.
inline std::string writeNoiseFrames(std::uint64_t seed, int count) {
  std::string path = temporaryFile("frames");
  std::ofstream out(path, std::ios::binary);
  const std::vector<unsigned char> bytes =
      noiseBytes(seed, 0, std::size_t{1} * static_cast<std::size_t>(count) * kFrameBytes);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path;
}
