// The pictures of every opening of the source, muxed again into one MPEG-TS
// stream that lasts as long as the relay: its timestamps on the relay's own
// clock, its continuity counters its own, so that a source that went and came
// back with a clock and counters of its own is one stream to the clients,
// with a gap. The muxer's packets (188 bytes each) go out in chunks, one or a
// few a picture, each keyframe at the start of a chunk of its own: a client
// joins at a chunk, and the send to each client is one write a chunk, not a
// packet.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "elements.h"

// The relay's clock: nanoseconds since its start, steady.
GstClockTime relayClock();

class Muxer {
 public:
  // A chunk of whole packets (neither it nor its caps the callee's), on the
  // muxer's own thread; keyframe says that it starts with one. The caps carry
  // the stream's header (its program tables) for a new client.
  using OnChunk = std::function<void(GstBuffer* chunk, GstCaps* caps, bool keyframe)>;

  // noKeyframesAfter: a stream that has had no keyframe yet, or none for this
  // long (one that refreshes its picture a stripe at a time), has every chunk
  // as a start: a client joins it where it stands, as a multicast reader does.
  Muxer(OnChunk onChunk, GstClockTime noKeyframesAfter);
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // A picture of the source (on its streaming thread), with its caps.
  void push(GstBuffer* picture, GstCaps* caps);
  // The source was opened again: its next picture has a clock of its own.
  void newOpening();
  // What went wrong inside (a muxer that failed); empty while it runs.
  std::string problem();

 private:
  class Stage;
  // The picture's time on the relay's clock, its decoding order kept.
  void stamp(GstBuffer* picture);

  const OnChunk onChunk_;
  const GstClockTime noKeyframesAfter_;
  std::mutex mutex_;
  std::unique_ptr<Stage> stage_;  // for the caps it was made for
  CapsHandle caps_;
  bool anchored_ = false;
  GstClockTimeDiff offset_ = 0;  // from the source's clock to the relay's
  GstClockTime lastDts_ = 0;
  std::string problem_;
};
