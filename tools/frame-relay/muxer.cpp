#include "muxer.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <vector>

namespace {

// A source's clock that strays this far from the relay's (a jump, a new
// stream where the old one was) is taken up again from the picture at hand.
constexpr GstClockTime kStrayAfter = 2 * GST_SECOND;
// The muxer writes a picture's packets at once; a gap this long ends them.
constexpr guint64 kPacketsGapUs = 2000;
constexpr GstClockTime kPacketsGap = kPacketsGapUs * GST_USECOND;
// A wait for the first packet, so that the thread sees a stop.
constexpr GstClockTime kIdleWait = 100 * GST_MSECOND;
// The program tables go out this often (90 kHz ticks): a tenth of a second.
constexpr guint kTablesEvery = 9000;

using Clock = std::chrono::steady_clock;
const Clock::time_point kStart = Clock::now();

bool sameCodec(const GstCaps* one, const GstCaps* other) {
  return gst_structure_has_name(gst_caps_get_structure(other, 0),
                                gst_structure_get_name(gst_caps_get_structure(one, 0))) != FALSE;
}

}  // namespace

GstClockTime relayClock() {
  return static_cast<GstClockTime>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - kStart).count());
}

// appsrc ! mpegtsmux ! appsink, for pictures of one kind (caps), and the
// thread that gathers the muxer's packets into chunks.
class Muxer::Stage {
 public:
  Stage(GstCaps* caps, const OnChunk& onChunk, GstClockTime noKeyframesAfter, std::string& why)
      : onChunk_(onChunk), noKeyframesAfter_(noKeyframesAfter) {
    pipeline_ = gst_pipeline_new("mux");
    input_ = makeElement("appsrc", why);
    GstElement* mux = makeElement("mpegtsmux", why);
    output_ = makeElement("appsink", why);
    if (input_ == nullptr || mux == nullptr || output_ == nullptr) {
      return;
    }
    g_object_set(input_, "caps", caps, "format", GST_FORMAT_TIME, "is-live", FALSE, "max-bytes",
                 static_cast<guint64>(0), nullptr);
    g_object_set(mux, "latency", static_cast<guint64>(0), "pat-interval", kTablesEvery,
                 "pmt-interval", kTablesEvery, nullptr);
    g_object_set(output_, "sync", FALSE, "async", FALSE, nullptr);
    if (!addAndLink(GST_BIN(pipeline_), {input_, mux, output_})) {
      why = "cannot link the muxer for " + describeCaps(caps);
      return;
    }
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      why = "the muxer does not start for " + describeCaps(caps);
      return;
    }
    thread_ = std::thread(&Stage::gather, this);
  }

  ~Stage() {
    stopping_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  bool running() const { return thread_.joinable(); }

  void setCaps(GstCaps* caps) { gst_app_src_set_caps(GST_APP_SRC(input_), caps); }

  void push(GstBuffer* picture) {
    gst_app_src_push_buffer(GST_APP_SRC(input_), picture);  // takes it
  }

  std::string problem() { return pipelineError(pipeline_, "the muxer"); }

 private:
  // The packets of one picture, as they come out of the muxer.
  void gather() {
    std::vector<SampleHandle> packets;
    while (!stopping_) {
      SampleHandle first(gst_app_sink_try_pull_sample(GST_APP_SINK(output_), kIdleWait));
      if (!first) {
        continue;
      }
      packets.push_back(std::move(first));
      while (SampleHandle next{gst_app_sink_try_pull_sample(GST_APP_SINK(output_), kPacketsGap)}) {
        if (!GST_BUFFER_FLAG_IS_SET(gst_sample_get_buffer(next.get()),
                                    GST_BUFFER_FLAG_DELTA_UNIT)) {
          send(packets);  // a keyframe starts a chunk of its own
        }
        packets.push_back(std::move(next));
      }
      send(packets);
    }
  }

  void send(std::vector<SampleHandle>& packets) {
    if (packets.empty()) {
      return;
    }
    gsize size = 0;
    for (const SampleHandle& packet : packets) {
      size += gst_buffer_get_size(gst_sample_get_buffer(packet.get()));
    }
    GstBuffer* chunk = gst_buffer_new_allocate(nullptr, size, nullptr);
    gsize at = 0;
    for (const SampleHandle& packet : packets) {
      GstBuffer* buffer = gst_sample_get_buffer(packet.get());
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ) != FALSE) {
        gst_buffer_fill(chunk, at, map.data, map.size);
        at += map.size;
        gst_buffer_unmap(buffer, &map);
      }
    }
    const bool keyframe = !GST_BUFFER_FLAG_IS_SET(gst_sample_get_buffer(packets.front().get()),
                                                  GST_BUFFER_FLAG_DELTA_UNIT);
    // Stamped when it leaves, on the relay's clock: how far a client is
    // behind is counted in the relay's seconds.
    const GstClockTime now = relayClock();
    GST_BUFFER_PTS(chunk) = GST_BUFFER_DTS(chunk) = now;
    if (keyframe) {
      lastKeyframe_ = now;
    }
    const bool start = keyframe || !GST_CLOCK_TIME_IS_VALID(lastKeyframe_) ||
                       now - lastKeyframe_ > noKeyframesAfter_;
    if (start) {
      GST_BUFFER_FLAG_UNSET(chunk, GST_BUFFER_FLAG_DELTA_UNIT);
    } else {
      GST_BUFFER_FLAG_SET(chunk, GST_BUFFER_FLAG_DELTA_UNIT);
    }
    onChunk_(chunk, gst_sample_get_caps(packets.front().get()), keyframe);
    gst_buffer_unref(chunk);
    packets.clear();
  }

  const OnChunk& onChunk_;
  const GstClockTime noKeyframesAfter_;
  GstClockTime lastKeyframe_ = GST_CLOCK_TIME_NONE;  // the gathering thread's
  GstElement* pipeline_ = nullptr;
  GstElement* input_ = nullptr;
  GstElement* output_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

Muxer::Muxer(OnChunk onChunk, GstClockTime noKeyframesAfter)
    : onChunk_(std::move(onChunk)), noKeyframesAfter_(noKeyframesAfter) {}

Muxer::~Muxer() = default;

void Muxer::newOpening() {
  const std::lock_guard<std::mutex> lock(mutex_);
  anchored_ = false;
}

void Muxer::stamp(GstBuffer* picture) {
  const GstClockTime now = relayClock();
  const GstClockTime pts = GST_BUFFER_PTS(picture);
  const GstClockTime dts =
      GST_CLOCK_TIME_IS_VALID(GST_BUFFER_DTS(picture)) ? GST_BUFFER_DTS(picture) : pts;
  if (!GST_CLOCK_TIME_IS_VALID(dts)) {
    GST_BUFFER_DTS(picture) = GST_BUFFER_PTS(picture) = std::max(now, lastDts_ + 1);
    lastDts_ = GST_BUFFER_DTS(picture);
    return;
  }
  const GstClockTimeDiff there = static_cast<GstClockTimeDiff>(dts) + offset_;
  const GstClockTimeDiff stray = there - static_cast<GstClockTimeDiff>(now);
  if (!anchored_ || stray > static_cast<GstClockTimeDiff>(kStrayAfter) ||
      -stray > static_cast<GstClockTimeDiff>(kStrayAfter)) {
    offset_ = static_cast<GstClockTimeDiff>(now) - static_cast<GstClockTimeDiff>(dts);
    anchored_ = true;
  }
  auto out = static_cast<GstClockTime>(static_cast<GstClockTimeDiff>(dts) + offset_);
  out = std::max(out, lastDts_ + 1);
  const GstClockTime reorder = GST_CLOCK_TIME_IS_VALID(pts) && pts > dts ? pts - dts : 0;
  GST_BUFFER_DTS(picture) = out;
  GST_BUFFER_PTS(picture) = out + reorder;
  lastDts_ = out;
}

void Muxer::push(GstBuffer* picture, GstCaps* caps) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (caps_ && gst_caps_is_equal(caps_.get(), caps) == FALSE && sameCodec(caps_.get(), caps)) {
    // The same codec, told more of (a profile, a size): the muxer goes on.
    caps_.reset(gst_caps_ref(caps));
    if (stage_) {
      stage_->setCaps(caps);
    }
  } else if (!caps_ || gst_caps_is_equal(caps_.get(), caps) == FALSE) {
    // Pictures of another codec (a camera set otherwise): a muxer made for
    // them. Its stream header is new to the clients.
    stage_.reset();
    caps_.reset(gst_caps_ref(caps));
    std::string why;
    stage_ = std::make_unique<Stage>(caps, onChunk_, noKeyframesAfter_, why);
    if (!stage_->running()) {
      problem_ = why;
      stage_.reset();
      return;
    }
  }
  if (!stage_) {
    return;
  }
  GstBuffer* stamped = gst_buffer_copy(picture);  // the memory is shared, not copied
  stamp(stamped);
  stage_->push(stamped);
}

std::string Muxer::problem() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (problem_.empty() && stage_) {
    problem_ = stage_->problem();
  }
  return problem_;
}
