/*
 * Joins packets that carry parts of one picture before a decoder gets them. take() either joins a
 * packet on to held_, or moves held_ to the back of whole_ and then holds or queues the new one,
 * so pictures leave in the order they came. whole() and next() work on the front of that queue.
 * finish() has to follow the last packet, or a picture still held would not come out.
 */
#include "sources/packet_assembly.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>

void PacketAssembly::Free::operator()(AVPacket* packet) const {
  av_packet_free(&packet);
}

PacketAssembly::PacketAssembly(bool joins) : joins_(joins) {}

PacketAssembly::~PacketAssembly() = default;

PacketAssembly::Packet PacketAssembly::moved(AVPacket* from) {
  Packet packet(av_packet_alloc());
  if (packet) {
    av_packet_move_ref(packet.get(), from);
  }
  return packet;
}

bool PacketAssembly::take(AVPacket* packet) {
  const bool timed = packet->pts != AV_NOPTS_VALUE;
  const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
  if (held_) {
    // An RTSP stream's first part may come before the timestamps do.
    const bool untimedStart =
        held_->pts == AV_NOPTS_VALUE && timed && key == ((held_->flags & AV_PKT_FLAG_KEY) != 0);
    if ((timed && packet->pts == held_->pts) || untimedStart) {
      const bool joined = join(packet);
      av_packet_unref(packet);
      return joined;
    }
    // The held picture is whole: it goes first, and this packet after it.
    whole_.push_back(std::move(held_));
  }
  // With joins_ set, a stream that sends its keyframes whole has just the first of them wait for
  // the packet after it.
  const bool hold = joins_ && (key ? splitsKeyframes_ || !sawKeyframe_ : splitsOthers_ && timed);
  sawKeyframe_ = sawKeyframe_ || key;
  Packet taken = moved(packet);
  if (!taken) {
    return false;
  }
  (hold ? held_ : whole_.emplace_back()) = std::move(taken);
  return true;
}

bool PacketAssembly::join(const AVPacket* part) {
  // More of the same picture: this stream cuts its pictures into packets.
  ((held_->flags & AV_PKT_FLAG_KEY) != 0 ? splitsKeyframes_ : splitsOthers_) = true;
  // Read before the packet grows: av_grow_packet raises size and may move data, and the part's
  // bytes go where the old ones ended.
  const int had = held_->size;
  if (av_grow_packet(held_.get(), part->size) < 0) {
    return false;
  }
  std::memcpy(held_->data + had, part->data, static_cast<std::size_t>(part->size));
  // One damaged part marks the whole picture as damaged.
  held_->flags |= part->flags & AV_PKT_FLAG_CORRUPT;
  // A first part that came without a timestamp gets the picture's here.
  held_->pts = part->pts;
  held_->dts = part->dts;
  return true;
}

void PacketAssembly::finish() {
  if (held_) {
    whole_.push_back(std::move(held_));
  }
}

AVPacket* PacketAssembly::whole() {
  return whole_.empty() ? nullptr : whole_.front().get();
}

void PacketAssembly::next() {
  if (!whole_.empty()) {
    whole_.pop_front();
  }
}
