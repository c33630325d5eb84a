/*
 * Parses a capture in two passes. The first walks the packets in order and learns as it goes: the
 * PAT gives the PMT's PID, the PMT gives the video PID and stream type, and only then are PES
 * starts on that PID recorded as units, so earlier video appears only among the packets. The
 * second pass gathers the first bytes of each unit across its packets and lists their NAL types,
 * which the keyframe check then searches.
 */
#include "support/transport_stream.h"

#include <algorithm>

namespace {

constexpr std::size_t kPacket = 188;
constexpr std::uint8_t kSync = 0x47;
constexpr int kH264 = 0x1b;
constexpr int kH265 = 0x24;

// The kinds of the NAL units in data (Annex B start codes).
std::vector<int> nalTypes(const std::uint8_t* data, std::size_t size, bool hevc) {
  std::vector<int> types;
  // The bound keeps the header byte after a start code readable. A four-byte code, 00 00 00 01,
  // matches from its second zero.
  for (std::size_t i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      const std::uint8_t header = data[i + 3];
      // For example, H.264 header 0x67 gives 7, and H.265 header 0x40 gives 32.
      types.push_back(hevc ? (header >> 1) & 0x3f : header & 0x1f);
      i += 3;
    }
  }
  return types;
}

void readPat(const std::uint8_t* section, TsCapture& capture) {
  // pointer field, then table id 0, length, id, version, numbers, first program.
  const std::uint8_t* table = section + 1 + section[0];
  // The length counts from the byte after this field and includes a four-byte CRC, so entries end
  // at length - 1: a length of 13 leaves bytes 8 to 11, one program.
  const int length = ((table[1] & 0x0f) << 8) | table[2];
  for (int at = 8; at + 4 <= length - 1; at += 4) {
    const int program = (table[at] << 8) | table[at + 1];
    // Program 0 points to the network table, not to a PMT.
    if (program != 0) {
      capture.pmtPid = ((table[at + 2] & 0x1f) << 8) | table[at + 3];
      return;
    }
  }
}

void readPmt(const std::uint8_t* section, TsCapture& capture) {
  const std::uint8_t* table = section + 1 + section[0];
  const int length = ((table[1] & 0x0f) << 8) | table[2];
  const int infoLength = ((table[10] & 0x0f) << 8) | table[11];
  for (int at = 12 + infoLength; at + 5 <= length - 1;) {
    const int type = table[at];
    const int pid = ((table[at + 1] & 0x1f) << 8) | table[at + 2];
    const int esInfo = ((table[at + 3] & 0x0f) << 8) | table[at + 4];
    if (capture.videoPid < 0 && (type == kH264 || type == kH265 || type == 0x02)) {
      capture.videoPid = pid;
      capture.streamType = type;
    }
    at += 5 + esInfo;
  }
}

// The NAL units at the start of each picture: in its first kStartBytes.
void readNalTypes(const std::vector<std::uint8_t>& bytes, TsCapture& capture) {
  constexpr std::size_t kStartBytes = 4096;
  for (VideoUnit& unit : capture.video) {
    std::vector<std::uint8_t> start;
    for (std::size_t i = unit.packet; i < capture.packets.size() && start.size() < kStartBytes;
         ++i) {
      const TsPacket& packet = capture.packets[i];
      if (packet.pid != capture.videoPid || !packet.hasPayload) {
        continue;
      }
      // The next unit start on the video PID belongs to another picture.
      if (i != unit.packet && packet.unitStart) {
        break;
      }
      const std::size_t from = i == unit.packet ? unit.start : packet.payload;
      const std::size_t end = (packet.payload / kPacket + 1) * kPacket;
      // A PES header that reaches the packet's end leaves nothing to copy, and one that passes it
      // would give insert a reversed range.
      if (from < end) {
        start.insert(start.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from),
                     bytes.begin() + static_cast<std::ptrdiff_t>(end));
      }
    }
    unit.nalTypes = nalTypes(start.data(), start.size(), capture.streamType == kH265);
  }
}

}  // namespace

TsCapture readTransportStream(const std::vector<std::uint8_t>& bytes) {
  TsCapture capture;
  for (std::size_t at = 0; at + kPacket <= bytes.size(); at += kPacket) {
    const std::uint8_t* p = bytes.data() + at;
    // Stops with the packets and units found so far; their NAL types stay empty, as the second
    // pass is not reached.
    if (p[0] != kSync) {
      capture.aligned = false;
      return capture;
    }
    TsPacket packet;
    packet.pid = ((p[1] & 0x1f) << 8) | p[2];
    packet.unitStart = (p[1] & 0x40) != 0;
    packet.continuity = p[3] & 0x0f;
    const int control = (p[3] >> 4) & 0x3;
    packet.hasPayload = (control & 1) != 0;
    std::size_t payload = 4;
    if ((control & 2) != 0) {
      packet.discontinuity = p[4] > 0 && (p[5] & 0x80) != 0;
      // The adaptation length does not count its own byte: a length of 7 puts the payload at 12.
      payload += 1 + p[4];
    }
    packet.payload = at + std::min(payload, kPacket);
    capture.packets.push_back(packet);
    if (!packet.hasPayload || payload >= kPacket || !packet.unitStart) {
      continue;
    }
    const std::uint8_t* data = p + payload;
    if (packet.pid == 0 && capture.pmtPid < 0) {
      readPat(data, capture);
    } else if (packet.pid == capture.pmtPid && capture.videoPid < 0) {
      readPmt(data, capture);
    } else if (packet.pid == capture.videoPid && data[0] == 0 && data[1] == 0 && data[2] == 1) {
      VideoUnit unit;
      unit.packet = capture.packets.size() - 1;
      const int headerLength = data[8];
      if ((data[7] & 0x80) != 0) {
        // The 33-bit PTS is spread over five bytes with marker bits between: 21 00 05 BF 21 gives
        // 65536 + 24448 + 16 = 90000, one second.
        unit.pts = (static_cast<std::int64_t>(data[9] & 0x0e) << 29) | (data[10] << 22) |
                   ((data[11] & 0xfe) << 14) | (data[12] << 7) | (data[13] >> 1);
      }
      // Nine fixed header bytes come before the optional ones that headerLength counts.
      unit.start = at + payload + 9 + static_cast<std::size_t>(headerLength);
      capture.video.push_back(unit);
    }
  }
  readNalTypes(bytes, capture);
  return capture;
}

// Tests presence only, not order; a unit without NAL types gives false.
bool startsWithParameterSetsAndKeyframe(const VideoUnit& unit, int streamType) {
  const auto has = [&](int type) {
    return std::find(unit.nalTypes.begin(), unit.nalTypes.end(), type) != unit.nalTypes.end();
  };
  if (streamType == kH265) {
    // VPS, SPS, PPS, and an IDR or CRA picture.
    return has(32) && has(33) && has(34) && (has(19) || has(20) || has(21));
  }
  return has(7) && has(8) && has(5);  // SPS, PPS, IDR
}
