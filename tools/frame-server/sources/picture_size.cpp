/*
 * Finds a still image's format by its signature and reads width and height out of the header,
 * decoding no pixels. Both public functions try the PNM family first, by its own test, and then
 * look through kFormats, whose entries pair a signature with the function that reads that format's
 * size. Those functions rely on the signature having matched and read numbers through
 * unsignedAt(), which checks the bounds, so a header cut short gives false. On false, width and
 * height may already have been written and mean nothing.
 */
#include "sources/picture_size.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace {

using Bytes = std::string_view;

// Whole numbers at an offset, in either byte order; false past the end.
bool unsignedAt(Bytes bytes, std::size_t at, std::size_t size, bool bigEndian,
                std::uint64_t& value) {
  // The offset may come straight from the file, as TIFF's does, so size is compared with what is
  // left: at + size could wrap round.
  if (at > bytes.size() || size > bytes.size() - at) {
    return false;
  }
  value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // The most significant byte comes first either way: 80 02 in little-endian order is read as
    // 02, then 80, which makes 0x0280, or 640.
    const auto byte = static_cast<unsigned char>(bytes[at + (bigEndian ? i : size - 1 - i)]);
    value = value << 8 | byte;
  }
  return true;
}

bool startsWith(Bytes bytes, Bytes prefix, std::size_t at = 0) {
  return bytes.size() >= at + prefix.size() && bytes.substr(at, prefix.size()) == prefix;
}

// IHDR is the first chunk: its type follows the 8-byte signature and a 4-byte length, and width
// and height come right after the type.
bool pngSize(Bytes bytes, std::uint64_t& width, std::uint64_t& height) {
  return startsWith(bytes, "IHDR", 12) && unsignedAt(bytes, 16, 4, true, width) &&
         unsignedAt(bytes, 20, 4, true, height);
}

// Walks the marker segments from just after the two-byte start marker until a frame header turns
// up. Metadata of any length may come first, so the size has no fixed place.
bool jpegSize(Bytes bytes, std::uint64_t& width, std::uint64_t& height) {
  std::size_t at = 2;
  for (;;) {
    if (at >= bytes.size() || static_cast<unsigned char>(bytes[at]) != 0xFF) {
      return false;
    }
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xFF) {
      ++at;  // fill bytes
    }
    if (at >= bytes.size()) {
      return false;
    }
    const auto marker = static_cast<unsigned char>(bytes[at++]);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      continue;  // markers that stand alone
    }
    if (marker == 0xD9 || marker == 0xDA) {
      return false;  // the image's end, or its data, before any frame header
    }
    std::uint64_t length = 0;
    // The length counts its own two bytes, so anything below 2 is broken.
    if (!unsignedAt(bytes, at, 2, true, length) || length < 2) {
      return false;
    }
    // The frame headers: SOF0 to SOF15, but for DHT, JPG and DAC.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // Past the length and one byte of sample precision, the height comes before the width.
      return unsignedAt(bytes, at + 3, 2, true, height) &&
             unsignedAt(bytes, at + 5, 2, true, width);
    }
    // at stands on the length field, which counts itself, so this lands on the next marker: a
    // segment with its length at 4 and a length of 16 ends at 20.
    at += length;
  }
}

bool bmpSize(Bytes bytes, std::uint64_t& width, std::uint64_t& height) {
  std::uint64_t header = 0;
  // The header's own size follows the 14-byte file header and tells which layout comes next.
  if (!unsignedAt(bytes, 14, 4, false, header)) {
    return false;
  }
  if (header == 12) {  // OS/2's header
    return unsignedAt(bytes, 18, 2, false, width) && unsignedAt(bytes, 20, 2, false, height);
  }
  std::uint64_t w = 0;
  std::uint64_t h = 0;
  if (!unsignedAt(bytes, 18, 4, false, w) || !unsignedAt(bytes, 22, 4, false, h)) {
    return false;
  }
  // Signed: a picture stored top row first has a negative height.
  width = static_cast<std::uint64_t>(std::llabs(static_cast<std::int32_t>(w)));
  // llabs works in 64 bits, so even the lowest 32-bit number has a magnitude. 0xFFFFFE20 is -480
  // and gives 480.
  height = static_cast<std::uint64_t>(std::llabs(static_cast<std::int32_t>(h)));
  return true;
}

bool webpSize(Bytes bytes, std::uint64_t& width, std::uint64_t& height) {
  std::uint64_t w = 0;
  std::uint64_t h = 0;
  // The first chunk's type stands at 12, after the RIFF header, and its data at 20. Each of the
  // three types stores the size in its own way.
  if (startsWith(bytes, "VP8 ", 12)) {
    if (!startsWith(bytes, "\x9d\x01\x2a", 23) || !unsignedAt(bytes, 26, 2, false, w) ||
        !unsignedAt(bytes, 28, 2, false, h)) {
      return false;
    }
    // The low 14 bits are the size; the two above them are a scaling hint.
    width = w & 0x3FFF;
    height = h & 0x3FFF;
    return true;
  }
  if (startsWith(bytes, "VP8L", 12)) {
    std::uint64_t bits = 0;
    if (!startsWith(bytes, "/", 20) || !unsignedAt(bytes, 21, 4, false, bits)) {
      return false;
    }
    // Both sides are stored less one, 14 bits each, width lowest: 640x480 is held as 639 and 479.
    width = (bits & 0x3FFF) + 1;
    height = (bits >> 14 & 0x3FFF) + 1;
    return true;
  }
  // The extended header gives the canvas size, 24 bits a side and also less one, after four bytes
  // of flags and reserved space.
  if (startsWith(bytes, "VP8X", 12) && unsignedAt(bytes, 24, 3, false, w) &&
      unsignedAt(bytes, 27, 3, false, h)) {
    width = w + 1;
    height = h + 1;
    return true;
  }
  return false;
}

// The next whole number of a PNM header, past white space and # comments.
bool pnmNumber(Bytes bytes, std::size_t& at, std::uint64_t& value) {
  for (;;) {
    while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at])) != 0) {
      ++at;
    }
    if (at < bytes.size() && bytes[at] == '#') {
      // A comment without a line end sets at to npos; both loops then stop at once and the result
      // is false.
      at = bytes.find('\n', at);
      continue;
    }
    break;
  }
  const std::size_t from = at;
  value = 0;
  // At most 12 digits are taken, which keeps value far below what 64 bits hold.
  while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at])) != 0 &&
         at - from < 12) {
    value = value * 10 + static_cast<std::uint64_t>(bytes[at++] - '0');
  }
  return at > from;
}

bool pnmSize(Bytes bytes, std::uint64_t& width, std::uint64_t& height) {
  if (bytes[1] != '7') {  // P1 to P6, PF and Pf: the width and the height follow
    std::size_t at = 2;
    return pnmNumber(bytes, at, width) && pnmNumber(bytes, at, height);
  }
  // PAM: lines of a word and its value, up to ENDHDR.
  bool haveWidth = false;
  bool haveHeight = false;
  for (std::size_t at = 2; at < bytes.size() && !(haveWidth && haveHeight);) {
    // The last line may lack its line end; it then runs to the end of the bytes.
    const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
    const Bytes line = bytes.substr(at, end - at);
    // npos when the word has no value after it, which makes pnmNumber() return false.
    std::size_t number = line.find_first_of(" \t");
    if (startsWith(line, "ENDHDR")) {
      break;
    }
    if (startsWith(line, "WIDTH")) {
      haveWidth = pnmNumber(line, number, width);
    } else if (startsWith(line, "HEIGHT")) {
      haveHeight = pnmNumber(line, number, height);
    }
    at = end + 1;
  }
  return haveWidth && haveHeight;
}

bool tiffSize(Bytes bytes, std::uint64_t& width, std::uint64_t& height) {
  const bool big = bytes[0] == 'M';
  // The version, 43 for BigTIFF, is the character '+'; it is the third byte in little-endian files
  // and the fourth in big-endian ones.
  const bool bigTiff = bytes[2] == '+' || bytes[3] == '+';
  const std::size_t offsetSize = bigTiff ? 8 : 4;
  const std::size_t countSize = bigTiff ? 8 : 2;
  const std::size_t entrySize = bigTiff ? 20 : 12;
  std::uint64_t directory = 0;
  std::uint64_t entries = 0;
  // The first directory's offset stands at 4, or at 8 in BigTIFF, where the size of offsets is
  // given in between.
  if (!unsignedAt(bytes, bigTiff ? 8 : 4, offsetSize, big, directory) ||
      !unsignedAt(bytes, directory, countSize, big, entries)) {
    return false;
  }
  bool haveWidth = false;
  bool haveHeight = false;
  for (std::uint64_t i = 0; i < entries && !(haveWidth && haveHeight); ++i) {
    const std::size_t entry = directory + countSize + i * entrySize;
    std::uint64_t tag = 0;
    std::uint64_t type = 0;
    // The entry count is the file's claim; the first entry past the end stops the loop, however
    // large the count.
    if (!unsignedAt(bytes, entry, 2, big, tag) || !unsignedAt(bytes, entry + 2, 2, big, type)) {
      return false;
    }
    // SHORT, LONG or LONG8, at the start of the entry's value.
    const std::size_t size = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
    // The value follows the tag, the type and a count as wide as an offset: 8 bytes into a classic
    // entry, 12 into a BigTIFF one.
    const std::size_t value = entry + 4 + offsetSize;
    if ((tag == 256 || tag == 257) && size > 0) {
      bool& have = tag == 256 ? haveWidth : haveHeight;
      have = unsignedAt(bytes, value, size, big, tag == 256 ? width : height);
    }
  }
  return haveWidth && haveHeight;
}

// JPEG 2000: the image header box within the JP2 header box, or the
// codestream's SIZ marker segment.
bool jpeg2000Size(Bytes bytes, std::uint64_t& width, std::uint64_t& height) {
  if (startsWith(bytes, "\xff\x4f\xff\x51")) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t x0 = 0;
    std::uint64_t y0 = 0;
    if (!unsignedAt(bytes, 8, 4, true, x) || !unsignedAt(bytes, 12, 4, true, y) ||
        !unsignedAt(bytes, 16, 4, true, x0) || !unsignedAt(bytes, 20, 4, true, y0) || x0 > x ||
        y0 > y) {
      return false;
    }
    // SIZ gives the far corner of the image on its grid and the offset of the near one; the size
    // is the difference.
    width = x - x0;
    height = y - y0;
    return true;
  }
  std::size_t at = 0;
  std::size_t end = bytes.size();
  while (at + 8 <= end) {
    std::uint64_t length = 0;
    // The loop's condition has made sure of these 8 bytes, so the result needs no check.
    unsignedAt(bytes, at, 4, true, length);
    const Bytes type = bytes.substr(at + 4, 4);
    std::size_t header = 8;
    if (length == 1) {  // the length in the 8 bytes after the type
      if (!unsignedAt(bytes, at + 8, 8, true, length)) {
        return false;
      }
      header = 16;
    }
    // A box shorter than its own header would keep at from moving past it.
    if (length != 0 && length < header) {
      return false;
    }
    // 0: the box runs to the end; one that runs past it is cut short.
    const std::size_t boxEnd = length == 0 || length > end - at ? end : at + length;
    if (type == "jp2h") {
      // Goes into the box instead of over it: at moves past the header alone, and the search now
      // ends where this box does.
      end = boxEnd;  // a box of boxes
      at += header;
    } else if (type == "ihdr") {
      // The height comes first here too.
      return unsignedAt(bytes, at + header, 4, true, height) &&
             unsignedAt(bytes, at + header + 4, 4, true, width);
    } else {
      at = boxEnd;
    }
  }
  return false;
}

// Radiance HDR: lines up to an empty one, then "-Y HEIGHT +X WIDTH".
bool hdrSize(Bytes bytes, std::uint64_t& width, std::uint64_t& height) {
  const std::size_t blank = bytes.find("\n\n");
  if (blank == std::string_view::npos) {
    return false;
  }
  std::size_t at = blank + 2;
  bool haveWidth = false;
  bool haveHeight = false;
  // Takes the two axes in either order. For "-Y 480 +X 640" the first round reads 480 as the
  // height and the second 640 as the width; the same axis twice leaves one flag unset and fails.
  for (int axis = 0; axis < 2; ++axis) {
    if (at + 2 > bytes.size() || (bytes[at] != '-' && bytes[at] != '+')) {
      return false;
    }
    const char which = bytes[at + 1];
    at += 2;
    std::uint64_t value = 0;
    if (!pnmNumber(bytes, at, value)) {
      return false;
    }
    (which == 'Y' ? height : width) = value;
    (which == 'Y' ? haveHeight : haveWidth) = true;
    // pnmNumber() stops on the space after the first number, and the next round expects a sign.
    at += at < bytes.size() && bytes[at] == ' ' ? 1 : 0;
  }
  return haveWidth && haveHeight;
}

struct Format {
  const char* name;
  std::string_view signature;
  std::size_t at;  // where the signature stands; WebP's is in a RIFF file's header
  bool (*size)(Bytes, std::uint64_t&, std::uint64_t&);
};

// Signatures with a zero byte carry their length, since a view made from the bare literal would
// end at that zero. The first match wins.
const Format kFormats[] = {
    {"PNG", {"\x89PNG\r\n\x1a\n", 8}, 0, pngSize},
    {"JPEG", "\xff\xd8\xff", 0, jpegSize},
    {"BMP", "BM", 0, bmpSize},
    {"WebP", "WEBP", 8, webpSize},
    {"TIFF", {"II*\0", 4}, 0, tiffSize},
    {"TIFF", {"MM\0*", 4}, 0, tiffSize},
    {"BigTIFF", {"II+\0", 4}, 0, tiffSize},
    {"BigTIFF", {"MM\0+", 4}, 0, tiffSize},
    {"Sun raster", "\x59\xa6\x6a\x95", 0,
     [](Bytes bytes, std::uint64_t& width, std::uint64_t& height) {
       return unsignedAt(bytes, 4, 4, true, width) && unsignedAt(bytes, 8, 4, true, height);
     }},
    {"JPEG 2000", {"\0\0\0\x0cjP  \r\n\x87\n", 12}, 0, jpeg2000Size},
    {"JPEG 2000", "\xff\x4f\xff\x51", 0, jpeg2000Size},
    {"Radiance HDR", "#?RADIANCE", 0, hdrSize},
    {"Radiance HDR", "#?RGBE", 0, hdrSize},
};

const Format* formatOf(Bytes bytes) {
  for (const Format& format : kFormats) {
    // A signature that does not start the file counts only within a RIFF file, so "WEBP" at offset
    // 8 of something else is no match.
    if (startsWith(bytes, format.signature, format.at) &&
        (format.at == 0 || startsWith(bytes, "RIFF"))) {
      return &format;
    }
  }
  return nullptr;
}

// P1 to P7, PF and Pf, and white space after them.
bool isPnm(Bytes bytes) {
  return bytes.size() >= 3 && bytes[0] == 'P' &&
         ((bytes[1] >= '1' && bytes[1] <= '7') || bytes[1] == 'F' || bytes[1] == 'f') &&
         std::isspace(static_cast<unsigned char>(bytes[2])) != 0;
}

}  // namespace

// PNM files are told apart here because kFormats has no entry for them.
const char* stillImageFormat(std::string_view bytes) {
  if (isPnm(bytes)) {
    return bytes[1] == '7' ? "PAM" : bytes[1] == 'F' || bytes[1] == 'f' ? "PFM" : "PNM";
  }
  const Format* format = formatOf(bytes);
  return format == nullptr ? nullptr : format->name;
}

bool stillImageSize(std::string_view bytes, std::uint64_t& width, std::uint64_t& height) {
  if (isPnm(bytes)) {
    return pnmSize(bytes, width, height);
  }
  const Format* format = formatOf(bytes);
  return format != nullptr && format->size(bytes, width, height);
}
