// A live H.264 or H.265 stream may hand a picture out in parts, each a
// packet with the picture's timestamp (RTP cameras that send their parameter
// sets before each slice of a keyframe). The decoder takes a packet as a
// whole picture, so the parts are joined up first: a picture is held until a
// packet of the next one shows that it is whole. The first keyframe is always
// held, to learn whether its parts come one by one; after that only the kind
// of picture (keyframes, the others) that was seen to come in parts.
#pragma once

#include <deque>
#include <memory>

struct AVPacket;

class PacketAssembly {
 public:
  // joins: whether parts are joined at all (only H.264 and H.265 of a live
  // stream); if not, each packet is a whole picture as it comes.
  explicit PacketAssembly(bool joins);
  ~PacketAssembly();
  PacketAssembly(const PacketAssembly&) = delete;
  PacketAssembly& operator=(const PacketAssembly&) = delete;

  // Takes packet, which is left empty. False when memory ran out.
  bool take(AVPacket* packet);
  // The input has ended: the picture held is whole.
  void finish();

  // The oldest whole picture not handed on yet, or null; it is the caller's
  // to empty (avcodec_send_packet), and next() moves on to the one after it.
  AVPacket* whole();
  void next();

 private:
  struct Free {
    void operator()(AVPacket* packet) const;
  };
  using Packet = std::unique_ptr<AVPacket, Free>;
  static Packet moved(AVPacket* from);
  // More of the picture held: joined on to it.
  bool join(const AVPacket* part);

  const bool joins_;
  Packet held_;               // the picture whose parts are being gathered
  std::deque<Packet> whole_;  // in the order they came
  bool sawKeyframe_ = false;
  bool splitsKeyframes_ = false;  // parts of one picture have come as packets of their own
  bool splitsOthers_ = false;
};
