/*
 * Runs two trials of a relay fed by one multicast sender, and writes the figures as a Markdown
 * section. Two frame servers carry the sender's stream, one straight from it and one through the
 * relay, and the frames that their viewers get are matched by number with the times at which the
 * sender made them. The stalled client comes first and the camera's absence second, and that order
 * matters: the age up to which a returning frame counts as live is worked out from the direct age
 * of the first trial. If the set-up fails, the reason goes into problem and the section holds no
 * table.
 */
#include "relay_trust.h"

#include <memory>
#include <sstream>

#include "measure.h"
#include "support/live_sender.h"
#include "support/reader.h"
#include "support/relay_process.h"
#include "support/server_process.h"

namespace {

using std::chrono::seconds;

constexpr double kAwayS = 8;
constexpr double kStalledS = 40;
// A frame is live when its age is within this of a direct read's.
constexpr double kLiveWithinS = 0.1;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The frames' ages between from and to, in milliseconds.
std::vector<double> ages(const Reader& viewer, const LiveSender& sender, Clock::time_point from,
                         Clock::time_point to) {
  std::vector<double> out;
  for (const Seen& frame : viewer.seen()) {
    const auto made = sender.madeAt(frame.number);
    // The window is on the arrival at the viewer. A frame whose number the sender has no time for
    // is left out, not counted as age 0.
    if (made && frame.at >= from && frame.at <= to) {
      out.push_back(std::chrono::duration<double, std::milli>(frame.at - *made).count());
    }
  }
  return out;
}

// When the viewer first had a frame made at or after since and no older than
// age seconds; negative when none came within the limit.
double liveAfter(const Reader& viewer, const LiveSender& sender, Clock::time_point since,
                 double age) {
  // Stays negative when the time runs out, which relayTrustSection prints as "none".
  double after = -1;
  pollUntil(
      [&] {
        // Each poll goes through the list from its start, so the earliest frame that qualifies is
        // taken. The result comes from that frame's own arrival time, so neither the polling
        // interval nor a late call adds to it.
        for (const Seen& frame : viewer.seen()) {
          const auto made = sender.madeAt(frame.number);
          // The first test keeps out frames made before since that were still on their way. With
          // an age of 0.3, a frame made 1.0 s after since and received at 1.2 s qualifies and
          // gives 1.2.
          if (made && *made >= since && secondsBetween(*made, frame.at) <= age) {
            after = secondsBetween(since, frame.at);
            return true;
          }
        }
        return false;
      },
      seconds(60));
  return after;
}

std::size_t countOf(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++count;
  }
  return count;
}

// The lines of the relay's log that hold text.
std::string linesWith(const std::string& log, const std::string& text) {
  std::istringstream lines(log);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

}  // namespace

RelayTrust measureRelayTrust(const Settings& settings) {
  RelayTrust figures;
  // Done before the sender, the relay and the servers start, so that they all begin in the
  // isolated network.
  const std::string why = isolateNetworkForMulticast();
  if (!why.empty()) {
    figures.problem = why;
    return figures;
  }
  SenderPictures pictures;
  pictures.keyframeEvery = 10;
  pictures.busy = true;
  // The same rate stands in the sum for streamMb and in the words of relayTrustSection; the three
  // must change together.
  pictures.bitRate = "3M";
  LiveSender sender(Transport::kMulticast, 30, "127.0.0.1", pictures);
  // The client that never reads stays for the whole 40 s.
  RelayProcess relay(sender.url(), {"--send-timeout", "600"});
  if (relay.port() == 0 || !relay.process().waitForErr("source live", seconds(60))) {
    figures.problem = "the relay did not come live: " + relay.process().err();
    return figures;
  }
  ReaderPace quick;
  // Only the frames' numbers and times are used here.
  quick.hashes = false;
  ServerProcess direct({"--source", sender.url(), "--quiet"});
  ServerProcess through({"--source", relay.url(), "--quiet"});
  Reader directViewer(direct.port(), quick);
  Reader throughViewer(through.port(), quick);
  // Both paths must be delivering before anything is timed, or a slow start would count as the
  // relay's doing.
  if (!waitForFrames(directViewer, 30) || !waitForFrames(throughViewer, 30)) {
    figures.problem = "a desktop had no picture";
    return figures;
  }
  pause(settings.warmup);

  // A client that never reads, for 40 s.
  const double before = residentMegabytes(relay.process().pid());
  const auto stallStart = Clock::now();
  {
    // Lives until the end of this block: the relay's memory is read while the client is still
    // there, and it is gone before the camera goes away.
    StreamClient stalled(relay.port(), true);
    pause(kStalledS);
    const auto stallEnd = Clock::now();
    figures.stalledForS = secondsBetween(stallStart, stallEnd);
    figures.memoryBeforeMb = before;
    figures.memoryAfterMb = residentMegabytes(relay.process().pid());
    // Both medians are over the same window, so what differs between them is the way through the
    // relay.
    figures.directAgeMs = percentile(ages(directViewer, sender, stallStart, stallEnd), 0.5);
    figures.throughAgeMs = percentile(ages(throughViewer, sender, stallStart, stallEnd), 0.5);
    // Worked out from the rate asked for, not from bytes counted: 3 Mbit/s is 0.375 MB/s, so 40 s
    // make 15 MB.
    figures.streamMb = 3.0 / 8 * figures.stalledForS;  // the encoder's rate
  }
  // The "moved on" lines all come before the "dropped" ones, whatever their order in the log.
  figures.stalledLines =
      linesWith(relay.process().err(), "moved on") + linesWith(relay.process().err(), "dropped");

  // The camera away for 8 s: the desktops' two connections to the relay stay.
  const std::size_t leftBefore = countOf(relay.process().err(), "left after");
  sender.end();
  pause(kAwayS);
  // The moment of the return, from which both times to a live frame run.
  const auto back = sender.offer();
  figures.awayS = kAwayS;
  // From milliseconds to seconds: a direct age of 50 ms gives a limit of 0.15 s, the same for both
  // viewers.
  const double age = figures.directAgeMs / 1000 + kLiveWithinS;
  figures.liveAfterReturnS = liveAfter(throughViewer, sender, back, age);
  figures.directLiveAfterReturnS = liveAfter(directViewer, sender, back, age);
  // Compared with the count from before the absence, since the stalled client may already have
  // left such a line. Read after the waits for a live frame, so it covers the return as well.
  figures.stayedConnected =
      countOf(relay.process().err(), "left after") == leftBefore && !throughViewer.ended();
  return figures;
}

std::string relayTrustSection(const RelayTrust& figures) {
  std::string text =
      "\n## What a site trusts the relay with\n\nA multicast camera of detail at 3 Mbit/s, a "
      "keyframe every 10 s, one slice a picture; frame-relay on it, a desktop's frame server "
      "through the relay and one on the multicast stream (a direct read), each with a viewer. A "
      "frame's age runs from the sender's frame to the viewer's socket; a frame is live when it "
      "is as young as the direct read's, within " +
      fixed(kLiveWithinS, 1) + " s.\n\n";
  if (!figures.problem.empty()) {
    return text + "Not measured: " + figures.problem + "\n";
  }
  text += "| what | through the relay | direct |\n|---|---|---|\n";
  text += "| a client that never reads, for " + fixed(figures.stalledForS, 0) +
          " s: the desktops' frame age, p50 ms | " + fixed(figures.throughAgeMs, 0) + " | " +
          fixed(figures.directAgeMs, 0) + " |\n";
  // The last cell is empty because a direct read has no relay whose memory could be given.
  text += "| meanwhile the relay's memory, MB (the camera sent " + fixed(figures.streamMb, 0) +
          " MB) | " + fixed(figures.memoryBeforeMb, 0) + " before, " +
          fixed(figures.memoryAfterMb, 0) + " after | |\n";
  text += "| the camera away for " + fixed(figures.awayS, 0) +
          " s: the relay's clients stayed connected | " + (figures.stayedConnected ? "yes" : "no") +
          " | |\n";
  text += "| then a live frame, s after its return | " +
          (figures.liveAfterReturnS >= 0 ? fixed(figures.liveAfterReturnS) : "none") + " | " +
          (figures.directLiveAfterReturnS >= 0 ? fixed(figures.directLiveAfterReturnS) : "none") +
          " |\n";
  if (!figures.stalledLines.empty()) {
    text += "\nThe relay's lines of the client that never read:\n\n```\n" + figures.stalledLines +
            "```\n";
  }
  return text;
}
