// The size of a still image as its file's header gives it, read before the
// image library decodes a byte of it, so that a picture too large to decode
// is refused first: the formats the image library reads (PNG, JPEG, BMP,
// WebP, the PNM family with PAM and PFM, TIFF and BigTIFF, Sun raster, JPEG
// 2000 and Radiance HDR).
#pragma once

#include <cstdint>
#include <string_view>

// The format's name ("PNG") when bytes, a file's first bytes, start as one
// of these formats does; null otherwise (a video file, say).
const char* stillImageFormat(std::string_view bytes);

// The width and height that the header of the image in bytes, its whole
// file, gives; false when it is cut short or holds none.
bool stillImageSize(std::string_view bytes, std::uint64_t& width, std::uint64_t& height);

// The first bytes of a file that stillImageFormat() needs.
constexpr std::size_t kImageSignatureBytes = 12;
