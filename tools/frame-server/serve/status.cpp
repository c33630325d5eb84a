/*
 * Turns the workers' running totals into the status text. take() compares each streaming worker's
 * totals with the sample kept at the same index of last_, then keeps the new ones for the next
 * call. last_ is sized once, in the constructor, so the workers must all exist by then.
 */
#include "serve/status.h"

#include <cstdio>

Status::Status(const std::vector<std::unique_ptr<Worker>>& workers)
    : workers_(workers), last_(workers.size()) {}

Status::Report Status::take(double seconds, int waiting, const std::string& source) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    const ViewerStats& stats = workers_[i]->stats();
    const Sample now{stats.framesSent, stats.bytes};
    Sample& before = last_[i];
    if (!stats.streaming) {
      // The next viewer's totals start again from 0, so its first rate must too.
      before = {};
      continue;
    }
    char text[160];
    // From 30 to 90 frames in 2 seconds gives 30.0 frames/s; a line too long for the buffer is
    // cut.
    std::snprintf(text, sizeof text, "%s: %lld frames sent, %.1f frames/s, %.1f MB/s, %lld skipped",
                  workers_[i]->client().c_str(), static_cast<long long>(now.frames),
                  static_cast<double>(now.frames - before.frames) / seconds,
                  static_cast<double>(now.bytes - before.bytes) / seconds / 1e6,
                  static_cast<long long>(stats.skipped));
    lines.emplace_back(text);
    before = now;
  }
  Report report;
  report.heading = std::to_string(lines.size()) + (lines.size() == 1 ? " viewer" : " viewers");
  if (waiting > 0) {
    report.heading += ", " + std::to_string(waiting) + " waiting for a slot";
  }
  if (!source.empty()) {
    report.heading += "; " + source;
  }
  report.viewers = std::move(lines);
  return report;
}
