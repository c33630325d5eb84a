// One opening of the camera's stream: GStreamer's own elements for its
// scheme (udpsrc, rtspsrc, srtsrc, souphttpsrc), its demuxer or depayloader,
// and the parser of its pictures, which puts the parameter sets before every
// keyframe. Each picture (an access unit, whole) goes to a callback on a
// thread of the reader's own; sound and other streams are left out. Built
// again for each opening: what a lost source left behind goes with it.
//
// The parser hands over a picture of several slices that came over RTP in
// pieces, only the first with the picture's time: the pieces that follow it
// at once, untimed, are put back together with it.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "elements.h"
#include "settings.h"

class SourceReader {
 public:
  // A picture and its caps, on the reader's thread; neither is the callee's.
  using OnPicture = std::function<void(GstBuffer* picture, GstCaps* caps)>;

  SourceReader(const RelaySettings& settings, OnPicture onPicture);
  ~SourceReader();
  SourceReader(const SourceReader&) = delete;
  SourceReader& operator=(const SourceReader&) = delete;

  // Builds the pipeline and starts it; false, with why, where it cannot be
  // built. What comes of the start (a refusal, no answer) comes through
  // running().
  bool start(std::string& why);

  // True while the stream goes on; false once it has failed or ended, with
  // why, and refusedLogin where it refused the login.
  bool running(std::string& why, bool& refusedLogin);

  // The bytes of the video stream that have come so far, pictures whole or
  // not: a stream whose parser waits for its first keyframe has them.
  std::int64_t bytesSeen() const { return bytes_; }

 private:
  static void onPadAdded(GstElement* element, GstPad* pad, gpointer self);
  // The reader's thread: takes the pictures from the sink, whole.
  void pull();
  static GstPadProbeReturn onBytes(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  GstElement* sourceElement(std::string& why) const;
  void linkPad(GstPad* pad);
  // Links a stream of pictures (caps name) through its parser to the sink;
  // false where it is no video that the relay carries.
  bool linkPictures(GstPad* pad, const GstStructure* caps);
  // Links an RTP stream through its depayloader.
  bool linkRtp(GstPad* pad, const GstStructure* caps);
  void leaveOut(GstPad* pad);
  // What could not be linked, for running() to say.
  void fail(const std::string& why);

  const RelaySettings& settings_;
  const OnPicture onPicture_;
  GstElement* pipeline_ = nullptr;
  GstElement* sink_ = nullptr;  // the pictures' appsink, linked once the video comes
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::atomic<bool> linked_{false};  // the first video stream has its parser
  std::atomic<std::int64_t> bytes_{0};
  std::mutex mutex_;
  std::string problem_;  // from a streaming thread: what could not be linked
};
