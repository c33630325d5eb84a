// What a client of the relay was sent, read as MPEG-TS: its packets, the
// program tables, and of the video stream each PES's timestamp and the
// kinds of the NAL units that start it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TsPacket {
  int pid = -1;
  bool unitStart = false;
  int continuity = 0;
  bool hasPayload = false;
  bool discontinuity = false;  // the adaptation field's flag
  std::size_t payload = 0;     // offset of the payload in the capture
};

struct VideoUnit {
  std::size_t packet = 0;     // index of its first packet
  std::int64_t pts = -1;      // 90 kHz, -1 if none
  std::size_t start = 0;      // where its elementary stream starts in the capture
  std::vector<int> nalTypes;  // of the NAL units in its first few kilobytes
};

struct TsCapture {
  std::vector<TsPacket> packets;
  bool aligned = true;  // every packet starts with 0x47
  int pmtPid = -1;
  int videoPid = -1;
  int streamType = -1;  // 0x1b H.264, 0x24 H.265, 0x02 MPEG-2
  std::vector<VideoUnit> video;
};

// Reads bytes as 188-byte packets from the start.
TsCapture readTransportStream(const std::vector<std::uint8_t>& bytes);

// Whether a picture's start holds what makes a keyframe start on its
// own: the parameter sets and a keyframe's slice, for the stream type.
bool startsWithParameterSetsAndKeyframe(const VideoUnit& unit, int streamType);
