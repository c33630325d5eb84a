/*
 * Counts what the source and the viewers do, and writes the counts as Prometheus text. The threads
 * where things happen call small noting methods, which change a few atomics and take no lock;
 * text() loads them on its caller's thread and passes them to a TextWriter, the source first, then
 * the viewers. The values are loaded one by one, so a text is no snapshot of a single moment. With
 * running false the states and the viewers' gauges read 0, and the counters stay. setState() also
 * raises changed_ for whoever waits on a new state.
 */
#include "metrics/registry.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "metrics/text.h"

#ifndef FRAME_SERVER_VERSION
#error "FRAME_SERVER_VERSION: the project's version, handed over by CMake"
#endif

namespace metrics {

namespace {

// The bounds of the histograms' buckets, in seconds. A viewer's first
// picture: a server that is on gives it in tens of milliseconds, one started
// on demand for a camera whose keyframes are 10 or 20 s apart in seconds.
const std::vector<double> kFirstFrameBounds{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60};
// A frame's age when it has been sent: a few milliseconds on a desktop, up
// to the send timeout for a viewer on a slow link.
const std::vector<double> kFrameAgeBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

struct Named {
  int value;
  const char* name;
};
const std::vector<Named> kStates{
    {static_cast<int>(SourceState::kOpening), "opening"},
    {static_cast<int>(SourceState::kLive), "live"},
    {static_cast<int>(SourceState::kWaitingForKeyframe), "waiting_for_keyframe"},
    {static_cast<int>(SourceState::kLost), "lost"},
    {static_cast<int>(SourceState::kLoginRefused), "login_refused"},
    {static_cast<int>(SourceState::kFrozen), "frozen"},
    {static_cast<int>(SourceState::kEnded), "ended"},
};
// Indexed by the value of Refusal: refused() counts at that index, and writeViewers() takes the
// label there. kBadRequest is 2, so its label must be the third. A reason added to the enum needs
// its label at the same place, or its index falls past the counters, which are as many as the
// labels. The same holds for Disconnect and the list below.
const std::vector<const char*> kRefusals{"not_allowed", "too_many_connecting", "bad_request",
                                         "too_many_waiting", "server_stopping"};
const std::vector<const char*> kDisconnects{"client_left", "dropped", "source_ended",
                                            "server_stopping", "server_closed"};

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

template <typename Count>
double value(const std::atomic<Count>& count) {
  return static_cast<double>(count.load());
}

// The lines come from one Reading, so the +Inf bucket and _count are the same number, as the
// format demands, even while other threads go on observing.
void writeHistogram(TextWriter& out, const std::string& name, const std::string& help,
                    const Histogram& histogram) {
  const Histogram::Reading reading = histogram.read();
  out.family(name, "histogram", help);
  for (std::size_t i = 0; i < reading.bounds.size(); ++i) {
    out.sample(name + "_bucket", static_cast<double>(reading.cumulative[i]),
               {{"le", formatNumber(reading.bounds[i])}});
  }
  const auto count = static_cast<double>(reading.cumulative.back());
  out.sample(name + "_bucket", count, {{"le", "+Inf"}});
  out.sample(name + "_sum", reading.sum);
  out.sample(name + "_count", count);
}

}  // namespace

// The bounds must rise, for observe() searches them by halves. counts_ takes its size from
// bounds_, not from the parameter that has been moved from, which relies on bounds_ being declared
// first. The 11 bounds of the first frame give 12 counters.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(bounds_.size() + 1) {}

void Histogram::observe(double seconds) {
  // lower_bound finds the first bound not below the value, which is what le means. With
  // kFirstFrameBounds, 0.25 goes in the bucket of 0.25, 0.3 in that of 0.5 (index 3), and 70 past
  // the last bound, in index 11.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin());
  ++counts_[bucket];
  // The sum is in whole nanoseconds, 0.3 s being 300,000,000, so that adding is one atomic step on
  // an integer. A negative time counts in the first bucket but adds 0, so it cannot lower the sum.
  sumNs_ += static_cast<std::int64_t>(std::llround(std::max(0.0, seconds) * 1e9));
}

Histogram::Reading Histogram::read() const {
  Reading reading;
  reading.bounds = bounds_;
  std::uint64_t total = 0;
  // An observation is counted in one bucket only, and the sums over the buckets are made here:
  // counts of 2, 0 and 3 read as 2, 2 and 5. The running total cannot fall, even if counts change
  // between the loads.
  for (const auto& count : counts_) {
    total += count.load();
    reading.cumulative.push_back(total);
  }
  reading.sum = static_cast<double>(sumNs_.load()) / 1e9;
  return reading;
}

Registry::Registry()
    : refusals_(kRefusals.size()),
      disconnects_(kDisconnects.size()),
      firstFrame_(kFirstFrameBounds),
      frameAge_(kFrameAgeBounds) {}

Registry::~Registry() = default;

void Registry::setState(SourceState state) {
  // The exchange sets the new state and tells the old one in one step, so repeating a state wakes
  // nobody. The state is in place before the raise, so a reader woken by it finds the new one.
  if (state_.exchange(state) == state) {
    return;
  }
  changed_.raise();
}

void Registry::picture(bool damaged) {
  ++frames_;
  if (damaged) {
    ++damaged_;
  }
  lastFrameAt_ = unixNow();
}

void Registry::keyframeInterval(double seconds) {
  keyframeInterval_ = seconds;
}

void Registry::refused(Refusal reason) {
  ++refusals_[static_cast<std::size_t>(reason)];
}

void Registry::disconnected(Disconnect reason) {
  ++disconnects_[static_cast<std::size_t>(reason)];
}

std::string Registry::text(bool running) const {
  TextWriter out;
  out.family("frame_server_build_info", "gauge", "The frame server's version, as a label; 1.");
  out.sample("frame_server_build_info", 1, {{"version", FRAME_SERVER_VERSION}});
  out.family("frame_server_running", "gauge", "1 while the server runs; 0 once it has exited.");
  out.sample("frame_server_running", running ? 1 : 0);
  writeSource(out, running);
  writeViewers(out, running);
  return out.text();
}

void Registry::writeSource(TextWriter& out, bool running) const {
  // Loaded once, so that the up gauge and the state series cannot contradict each other.
  const SourceState now = state_;
  const bool up = running && (now == SourceState::kLive || now == SourceState::kFrozen);
  out.family("frame_server_source_up", "gauge", "1 while the source's pictures come.");
  out.sample("frame_server_source_up", up ? 1 : 0);
  out.family("frame_server_source_state", "gauge",
             "Where the source stands: 1 for its state now, 0 for the others.");
  for (const Named& state : kStates) {
    const bool is = running && static_cast<int>(now) == state.value;
    out.sample("frame_server_source_state", is ? 1 : 0, {{"state", state.name}});
  }
  out.family("frame_server_source_opens_total", "counter", "Openings of the source tried.");
  out.sample("frame_server_source_opens_total", value(opens_));
  out.family("frame_server_source_losses_total", "counter", "Losses of a live source.");
  out.sample("frame_server_source_losses_total", value(losses_));
  out.family("frame_server_source_frames_total", "counter", "Pictures that the source gave.");
  out.sample("frame_server_source_frames_total", value(frames_));
  out.family("frame_server_source_damaged_frames_total", "counter",
             "Pictures of the source made from a stream that lost data.");
  out.sample("frame_server_source_damaged_frames_total", value(damaged_));
  out.family("frame_server_source_received_bytes_total", "counter",
             "Bytes of the source's stream read.");
  out.sample("frame_server_source_received_bytes_total", value(receivedBytes_));
  // 0 stands for not known yet: the gauge is then left out rather than written as an interval of
  // 0.
  if (keyframeInterval_ > 0) {
    out.family("frame_server_source_keyframe_interval_seconds", "gauge",
               "The stream's time between its last two keyframes.");
    out.sample("frame_server_source_keyframe_interval_seconds", keyframeInterval_);
  }
  if (lastFrameAt_ > 0) {
    out.family("frame_server_source_last_frame_timestamp_seconds", "gauge",
               "When the source's last picture came, in Unix time.");
    out.sample("frame_server_source_last_frame_timestamp_seconds", lastFrameAt_);
  }
}

void Registry::writeViewers(TextWriter& out, bool running) const {
  // read_ is called only while the server runs; after that, or when none was set, both gauges are
  // 0. It is a plain function without a lock, so readFrom() has to come before another thread can
  // be in text().
  const Readings now = running && read_ ? read_() : Readings{};
  out.family("frame_server_viewers", "gauge", "Viewers streaming.");
  out.sample("frame_server_viewers", static_cast<double>(now.viewers));
  out.family("frame_server_viewers_waiting", "gauge", "Viewers waiting for a free slot.");
  out.sample("frame_server_viewers_waiting", static_cast<double>(now.waiting));
  out.family("frame_server_viewer_connections_total", "counter", "Viewers' connections accepted.");
  out.sample("frame_server_viewer_connections_total", value(connections_));
  out.family("frame_server_viewer_refusals_total", "counter",
             "Connections refused before they were served, by reason.");
  for (std::size_t i = 0; i < kRefusals.size(); ++i) {
    out.sample("frame_server_viewer_refusals_total", value(refusals_[i]),
               {{"reason", kRefusals[i]}});
  }
  out.family("frame_server_viewer_disconnects_total", "counter",
             "Viewers' streams that ended, by reason.");
  for (std::size_t i = 0; i < kDisconnects.size(); ++i) {
    out.sample("frame_server_viewer_disconnects_total", value(disconnects_[i]),
               {{"reason", kDisconnects[i]}});
  }
  out.family("frame_server_viewer_frames_sent_total", "counter", "Whole frames sent to viewers.");
  out.sample("frame_server_viewer_frames_sent_total", value(framesSent_));
  out.family("frame_server_viewer_frames_skipped_total", "counter",
             "Frames of the source that a viewer was not ready for.");
  out.sample("frame_server_viewer_frames_skipped_total", value(framesSkipped_));
  out.family("frame_server_viewer_sent_bytes_total", "counter", "Bytes sent to viewers.");
  out.sample("frame_server_viewer_sent_bytes_total", value(sentBytes_));
  writeHistogram(out, "frame_server_viewer_first_frame_seconds",
                 "From a viewer's connection to its first whole frame, a start on demand "
                 "included.",
                 firstFrame_);
  writeHistogram(out, "frame_server_viewer_frame_age_seconds",
                 "From a picture's arrival from the source to the end of its send.", frameAge_);
}

}  // namespace metrics
