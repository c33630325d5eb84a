/*
 * Measures the time from sending a frame to seeing its number on the screen. MarkerReader finds
 * the marker once and then reads it over and over; measureLatency notes when each new number
 * appears, and afterwards looks up the sending time in the server's frame log. Log and screen
 * times must share one monotonic clock in nanoseconds.
 */
#include "latency_marker.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "marker.h"
#include "measure.h"

namespace {

// Finds the marker on the screen once, then reads its row alone, which is
// quick enough to catch every frame.
class MarkerReader {
 public:
  explicit MarkerReader(XDisplay& display) : display_(display) {}

  bool locate(std::chrono::milliseconds limit) {
    return pollUntil(
        [&] {
          const auto screen = display_.captureScreen(0, 0, 1600, 900);
          const auto at = screen ? locateMarker(screen->bgr.data(), screen->width, screen->height,
                                                screen->stride())
                                 : std::nullopt;
          if (at) {
            x_ = at->first;
            y_ = at->second;
          }
          return at.has_value();
        },
        limit);
  }

  // The number on show, if the marker reads cleanly.
  std::optional<unsigned> read() {
    // The strip ends at the middle row of the blocks: with blocks of 16 pixels it would be 9 rows,
    // 0 to 8.
    const auto rows =
        display_.captureScreen(x_, y_, (kMarkerBits + 1) * kMarkerBlock, kMarkerBlock / 2 + 1);
    return rows ? readMarker(rows->at(0, 0), rows->stride()) : std::nullopt;
  }

 private:
  XDisplay& display_;
  int x_ = 0;
  int y_ = 0;
};

}  // namespace

Latency measureLatency(XDisplay& display, const std::string& frameLog, double seconds) {
  Latency latency;
  MarkerReader marker(display);
  if (!marker.locate(std::chrono::seconds(20))) {
    latency.problem = "the frame marker was not found on the screen";
    return latency;
  }
  std::vector<std::pair<unsigned, std::int64_t>> seen;
  std::optional<unsigned> last;
  const std::int64_t end = monotonicNs() + static_cast<std::int64_t>(seconds * 1e9);
  while (monotonicNs() < end) {
    const auto value = marker.read();
    // A number on show for many reads counts once, at its first read. An unreadable capture leaves
    // last as it is.
    if (value && value != last) {
      seen.emplace_back(*value, monotonicNs());
      last = value;
    }
  }
  const SentFrames sent = readFrameLog(frameLog);
  std::vector<double> milliseconds;
  for (const auto& [value, when] : seen) {
    // The latest frame with this number that had gone out by then.
    for (std::size_t k = sent.at.size(); k-- > 0;) {
      // The marker carries only 16 bits, so frame 65541 shows as 5. Going backwards finds the
      // latest send that fits.
      if ((sent.sourceFrame[k] & 0xFFFF) == value && sent.at[k] <= when) {
        const double ms = static_cast<double>(when - sent.at[k]) / 1e6;
        if (ms < 1000) {
          milliseconds.push_back(ms);
        }
        break;
      }
    }
  }
  latency.samples = milliseconds.size();
  if (!milliseconds.empty()) {
    latency.p50 = percentile(milliseconds, 0.50);
    latency.p99 = percentile(milliseconds, 0.99);
  }
  return latency;
}
