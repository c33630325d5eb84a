#include "client_sink.h"

#include <gst/app/gstappsrc.h>
#include <unistd.h>

#include <cmath>

#include "elements.h"

namespace {

// multifdsink's own numbers for its choices (GstMultiHandleSinkSyncMethod,
// GstRecoverPolicy, GstClientStatus).
constexpr int kStartAtLatestKeyframe = 2;
constexpr int kRecoverToKeyframe = 3;
constexpr int kStatusClosed = 1;
constexpr int kStatusRemoved = 2;
constexpr int kStatusSlow = 3;
constexpr int kStatusError = 4;

gint64 nanoseconds(double seconds) {
  return static_cast<gint64>(std::llround(seconds * 1e9));
}

std::uint64_t field(const GstStructure* stats, const char* name) {
  guint64 value = 0;
  return stats != nullptr && gst_structure_get_uint64(stats, name, &value) != FALSE ? value : 0;
}

}  // namespace

ClientSink::ClientSink(std::function<void()> wake) : wake_(std::move(wake)) {}

ClientSink::~ClientSink() {
  if (pipeline_ != nullptr) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  if (caps_ != nullptr) {
    gst_caps_unref(caps_);
  }
}

bool ClientSink::start(std::string& why) {
  pipeline_ = gst_pipeline_new("clients");
  input_ = makeElement("appsrc", why);
  sink_ = makeElement("multifdsink", why);
  if (input_ == nullptr || sink_ == nullptr) {
    return false;
  }
  g_object_set(input_, "format", GST_FORMAT_TIME, "is-live", TRUE, "max-bytes",
               static_cast<guint64>(0), nullptr);
  // Each client at its own pace, from the latest keyframe; the time that
  // bounds a queue is the relay's (the chunks' stamps).
  g_object_set(sink_, "sync", FALSE, "async", FALSE, "sync-method", kStartAtLatestKeyframe,
               "recover-policy", kRecoverToKeyframe, "unit-format", GST_FORMAT_TIME, "handle-read",
               TRUE, "enable-last-sample", FALSE, nullptr);
  g_signal_connect(sink_, "client-removed", G_CALLBACK(onRemoved), this);
  g_signal_connect(sink_, "client-fd-removed", G_CALLBACK(onFdRemoved), this);
  gst_bin_add_many(GST_BIN(pipeline_), input_, sink_, nullptr);
  if (gst_element_link(input_, sink_) == FALSE ||
      gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    why = "the clients' sink does not start";
    return false;
  }
  return true;
}

void ClientSink::push(GstBuffer* chunk, GstCaps* caps) {
  if (caps_ == nullptr || gst_caps_is_equal(caps_, caps) == FALSE) {
    // The stream's header is in the caps: new clients get it first, and
    // those already there get a new one.
    gst_caps_replace(&caps_, caps);
    gst_app_src_set_caps(GST_APP_SRC(input_), caps);
  }
  gst_app_src_push_buffer(GST_APP_SRC(input_), gst_buffer_ref(chunk));
}

void ClientSink::add(int fd) {
  g_signal_emit_by_name(sink_, "add", fd);
}

void ClientSink::setBounds(double softS, double hardS) {
  g_object_set(sink_, "units-soft-max", nanoseconds(softS), "units-max", nanoseconds(hardS),
               nullptr);
}

void ClientSink::drop(int fd) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    dropping_[fd] = true;
  }
  g_signal_emit_by_name(sink_, "remove", fd);
}

ClientSink::Stats ClientSink::stats(int fd) const {
  GstStructure* stats = nullptr;
  g_signal_emit_by_name(sink_, "get-stats", fd, &stats);
  Stats out;
  if (stats != nullptr) {
    out.known = gst_structure_n_fields(stats) > 0;
    out.bytesSent = field(stats, "bytes-sent");
    out.skipped = field(stats, "buffers-dropped");
    gst_structure_free(stats);
  }
  return out;
}

void ClientSink::onRemoved(GstElement* /*sink*/, int fd, int status, gpointer self) {
  auto* sink = static_cast<ClientSink*>(self);
  Gone gone;
  gone.fd = fd;
  gone.reason = status == kStatusSlow      ? Reason::kTooSlow
                : status == kStatusError   ? Reason::kFailed
                : status == kStatusRemoved ? Reason::kStopped
                : status == kStatusClosed  ? Reason::kClosed
                                           : Reason::kFailed;
  gone.bytesSent = sink->stats(fd).bytesSent;
  const std::lock_guard<std::mutex> lock(sink->mutex_);
  if (sink->dropping_.erase(fd) > 0) {
    gone.reason = Reason::kDropped;
  }
  sink->leaving_[fd] = gone;
}

void ClientSink::onFdRemoved(GstElement* /*sink*/, int fd, gpointer self) {
  auto* sink = static_cast<ClientSink*>(self);
  {
    const std::lock_guard<std::mutex> lock(sink->mutex_);
    const auto found = sink->leaving_.find(fd);
    Gone gone = found != sink->leaving_.end() ? found->second : Gone{fd};
    if (found != sink->leaving_.end()) {
      sink->leaving_.erase(found);
    }
    sink->gone_.push_back(gone);
  }
  close(fd);
  sink->wake_();
}

std::vector<ClientSink::Gone> ClientSink::takeGone() {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Gone> gone;
  gone.swap(gone_);
  return gone;
}

std::string ClientSink::problem() {
  return pipelineError(pipeline_, "the clients' sink");
}
