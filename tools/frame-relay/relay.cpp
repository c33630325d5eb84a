/*
 * Runs the relay: one loop accepts clients, watches how they keep up, and opens the source again
 * whenever it is lost. Pictures take another path, on the source's streaming thread: onPicture()
 * notes them and pushes them to the muxer, whose own thread passes chunks to the client sink. The
 * two sides meet in the fields under mutex_ and in the atomic counters, while the client table and
 * the source's phase belong to the loop. start() has to succeed before run(), and the destructor
 * takes the chain down from the source to the sink.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The loop's turn when nothing else wakes it: the source's silence, its next
// try and the clients' queues are looked at this often.
constexpr std::chrono::milliseconds kTurn{100};
// The clients' queues, the bounds and the service manager's status, this often.
constexpr std::chrono::seconds kWatchEvery{1};
// A client's send queue in the kernel; beyond it the sink's own bounds hold.
constexpr int kClientSendBuffer = 1024 * 1024;

// Rounds to the nearest second: 1.4 s reads "1 s" and 1.5 s reads "2 s".
std::string wholeSeconds(std::chrono::steady_clock::duration length) {
  return std::to_string(std::lround(std::chrono::duration<double>(length).count())) + " s";
}

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

std::string tenths(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// What a client's bytes sent, as the sink counts them, grew by since before.
std::int64_t growth(std::uint64_t total, std::uint64_t before) {
  // The totals are unsigned, so a smaller new total (a Gone that carries 0, say) has to give 0
  // here instead of wrapping round to a huge number.
  return total > before ? static_cast<std::int64_t>(total - before) : 0;
}

// Now in Unix time, as the metrics' timestamps are.
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The other members read settings_, since the parameter has been moved from by then; settings_
// must therefore stay declared ahead of them in the class.
Relay::Relay(RelaySettings settings)
    : settings_(std::move(settings)),
      console_(!settings_.quiet),
      repeats_([this](const std::string& line, Event event) { console_.line(line, event); },
               kRepeatedLinesWindow),
      metricsOut_({settings_.metricsBind, settings_.metricsPort, settings_.metricsFile},
                  [this](bool running) { return relayMetricsText(counters_, port_, running); }),
      retry_(RetryPolicy::Seconds(std::lround(settings_.loginRetryS))) {
  listening_.bind = settings_.bind;
  listening_.port = settings_.port;
}

Relay::~Relay() {
  // The order follows the data: the reader's callback uses muxer_, and the muxer's thread calls a
  // raw pointer to the sink, so each goes before what it feeds. The metrics are closed ahead of
  // them.
  stop_.request();
  metricsOut_.close();
  reader_.reset();
  muxer_.reset();
  sink_.reset();
}

bool Relay::start() {
  std::string why;
  bool given = false;
  listener_ = listenOn(listening_, why, given);
  if (!listener_.valid()) {
    sayAtStart("cannot listen on " + settings_.bind + ":" + std::to_string(settings_.port) + ": " +
               why);
    return false;
  }
  const sigset_t stops = stopSignals();
  // A signalfd reports only signals that are blocked; main() blocks them before other threads
  // start, so that those inherit the mask and the signals wait for run().
  signals_.reset(signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  sink_ = std::make_unique<ClientSink>([this] { wake_.raise(); });
  if (!sink_->start(why)) {
    sayAtStart(why);
    return false;
  }
  ClientSink* sink = sink_.get();
  muxer_ = std::make_unique<Muxer>(
      [this, sink](GstBuffer* chunk, GstCaps* caps, bool keyframe) {
        // Counts true keyframes, not the chunks that the muxer marks as starts because keyframes
        // are missing.
        if (keyframe) {
          ++counters_.keyframes;
        }
        sink->push(chunk, caps);
      },
      static_cast<GstClockTime>(std::llround(settings_.keyframeWaitS * 1e9)));
  for (const std::string& warning : settings_.warnings) {
    console_.line("warning: " + warning, Event::kWarning);
  }
  // The address is read back from the socket because it may have come from systemd, or the port
  // may have been chosen by the kernel. port_ is set before the metrics are served, as their text
  // includes it.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.sin_port);
  console_.line("listening on " + addressAndPort(bound) +
                (given ? " (a socket from systemd)" : "") + ", relaying " + settings_.source +
                " to at most " + std::to_string(settings_.maxClients) + " clients");
  if (!isLoopback(ntohl(bound.sin_addr.s_addr)) && settings_.allow.empty()) {
    console_.line("warning: every host that can reach " + addressAndPort(bound) +
                      " may connect; to limit who may, give --allow CIDR[,CIDR...]",
                  Event::kWarning);
  }
  if (!metricsOut_.open(!settings_.allow.empty())) {
    return false;
  }
  const auto now = Clock::now();
  // There was no loss yet, but the first "source live after" line and the retry delays count from
  // lostSince_, so it starts at the relay's own start.
  lostSince_ = now;
  statusAt_ = now;
  // The sink gets its bounds before the source can send it a first chunk.
  updateBounds(now);
  openSource(now);
  metricsOut_.serve([this](std::uint32_t host) { return allowedBy(settings_.allow, host); }, stop_,
                    console_);
  // Ready is reported even if the source failed to open: clients can connect meanwhile, and
  // tendSource() makes the next try.
  service::ready(status(now));
  return true;
}

int Relay::run() {
  auto watchAt = Clock::now() + kWatchEvery;
  const double statusEvery = settings_.statusEveryS.value_or(
      isatty(STDERR_FILENO) == 1 ? kStatusOnTerminalS : kStatusInLogS);
  auto statusAt = Clock::now() + std::chrono::milliseconds(std::lround(statusEvery * 1000));
  for (;;) {
    // Built anew each turn, so revents start at 0 and a turn that merely timed out falls through
    // to the timed work below.
    pollfd waits[] = {
        {signals_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    poll(waits, 3, static_cast<int>(kTurn.count()));
    const auto now = Clock::now();
    if ((waits[0].revents & POLLIN) != 0) {
      signalfd_siginfo signal{};
      if (read(signals_.get(), &signal, sizeof signal) == sizeof signal) {
        console_.line(std::string("stopping on ") +
                      stopSignalName(static_cast<int>(signal.ssi_signo)) + ": " +
                      std::to_string(clients_.size()) + " clients");
        service::stopping("stopping");
        return stopped();
      }
    }
    if ((waits[2].revents & POLLIN) != 0) {
      // Cleared before the gone clients are taken: one that goes in between raises it again and is
      // seen next turn, whereas clearing afterwards could swallow that wake.
      wake_.clear();
    }
    // Comes before accepting because a gone client's descriptor is closed already and the kernel
    // may give its number to the next connection. With the old entry still in clients_, the new
    // client would overwrite it and then be erased in its place.
    sayGone(now);
    if ((waits[1].revents & POLLIN) != 0) {
      acceptClients(now);
    }
    tendSource(now);
    repeats_.flush(now);
    if (now >= watchAt) {
      watchAt = now + kWatchEvery;
      watchClients(now);
      updateBounds(now);
      const std::string text = status(now);
      service::update(text);
      metricsOut_.write(console_);
      // Checked only inside the watch, so the status line comes at most once a second, however
      // short the interval asked for.
      if (now >= statusAt && !settings_.quiet) {
        statusAt = now + std::chrono::milliseconds(std::lround(statusEvery * 1000));
        console_.status(text, {});
      }
    }
  }
}

// Reader, muxer and sink are still up on return; the destructor ends them when main() leaves.
int Relay::stopped() {
  stop_.request();
  metricsOut_.close();
  metricsOut_.write(console_, false);
  return 0;
}

// Empties the listener's queue in one go. The flags given to accept4 apply to the new descriptor,
// so the listener itself must be non-blocking for the loop to end. An interrupted call or a
// connection that its peer aborted is passed over, while another failure, such as running out of
// descriptors, is reported and left to a later turn.
void Relay::acceptClients(Clock::time_point now) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        console_.line(std::string("cannot take a connection: ") + std::strerror(errno));
      }
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;
    }
    admit(fd, peer, now);
  }
}

// Goes through repeats_ with the host and reason, rather than straight to the console, so that one
// host connecting over and over can be summed up; run() flushes it each turn.
void Relay::clientLine(const Client& client, const std::string& reason, const std::string& what,
                       const std::string& text, Clock::time_point now, Event event) {
  repeats_.add(client.host, reason, hostText(client.host), what, client.name + " " + text, now,
               event);
}

// Owns fd until sink_->add(), so a refusal has to close it here.
void Relay::admit(int fd, const sockaddr_in& peer, Clock::time_point now) {
  Client client;
  client.name = addressAndPort(peer);
  client.host = ntohl(peer.sin_addr.s_addr);
  client.since = now;
  client.lastProgress = now;
  if (!allowedBy(settings_.allow, client.host)) {
    ++counters_.refusedNotAllowed;
    clientLine(client, "refused", "refused", "refused: not in --allow", now,
               Event::kRelayClientRefused);
    close(fd);
    return;
  }
  // With a limit of 4, the fifth connection finds 4 >= 4 and is refused. A client that has gone
  // still counts until sayGone() removes it.
  if (static_cast<int>(clients_.size()) >= settings_.maxClients) {
    ++counters_.refusedTooMany;
    clientLine(
        client, "full", "refused",
        "refused: " + std::to_string(settings_.maxClients) + " clients already (--max-clients)",
        now, Event::kRelayClientRefused);
    close(fd);
    return;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Linux doubles the value for its own bookkeeping and caps it by net.core.wmem_max, so the
  // queue's real size can differ.
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kClientSendBuffer, sizeof kClientSendBuffer);
  clients_[fd] = client;
  ++counters_.clientsAccepted;
  counters_.clientsNow = static_cast<std::int64_t>(clients_.size());
  clientLine(client, "connected", "connected",
             "connected (" + std::to_string(clients_.size()) +
                 (clients_.size() == 1 ? " client)" : " clients)"),
             now);
  // Last, because from here the sink may close fd at any moment, and an option set later could hit
  // another connection.
  sink_->add(fd);
}

// gone.fd serves only as the key into clients_, since the descriptor may already be closed.
void Relay::sayGone(Clock::time_point now) {
  for (const ClientSink::Gone& gone : sink_->takeGone()) {
    const auto found = clients_.find(gone.fd);
    if (found == clients_.end()) {
      continue;
    }
    const Client& client = found->second;
    // Adds what was sent since the last watch: if that saw 5,000,000 bytes and the final count is
    // 5,200,000, then 200,000 are added and nothing counts twice.
    counters_.bytesSent += growth(gone.bytesSent, client.bytesSent);
    const std::string after =
        " after " + wholeSeconds(now - client.since) + ", " + megabytes(gone.bytesSent) + " sent";
    if (gone.reason == ClientSink::Reason::kDropped) {
      ++counters_.droppedStalled;
      clientLine(client, "dropped", "dropped",
                 "dropped: took nothing for " + tenths(settings_.sendTimeoutS) + after, now,
                 Event::kRelayClientDropped);
    } else if (gone.reason == ClientSink::Reason::kTooSlow) {
      ++counters_.droppedTooSlow;
      clientLine(client, "dropped", "dropped",
                 "dropped: fell more than " + tenths(hardLagS_) + " behind the stream" + after, now,
                 Event::kRelayClientDropped);
    } else if (gone.reason == ClientSink::Reason::kFailed) {
      clientLine(client, "failed", "failed", "failed" + after, now);
    } else {
      clientLine(client, "left", "left", "left" + after, now);
    }
    clients_.erase(found);
  }
  counters_.clientsNow = static_cast<std::int64_t>(clients_.size());
}

// Finds clients that take nothing and those that the sink moved on. A stalled one is only handed
// to drop() here; its entry stays until sayGone() gets it back as kDropped, and the dropping flag
// keeps it from being dropped twice.
void Relay::watchClients(Clock::time_point now) {
  const auto timeout = std::chrono::duration<double>(settings_.sendTimeoutS);
  for (auto& [fd, client] : clients_) {
    const ClientSink::Stats stats = sink_->stats(fd);
    if (!stats.known) {
      continue;
    }
    // What waits in the kernel for the client to take: nothing, for one that
    // has all there is (as while the source is away).
    int unsent = 0;
    ioctl(fd, SIOCOUTQ, &unsent);
    // An empty kernel queue counts as progress, so idle clients survive a lost source. With a send
    // timeout of 10 s, a client is dropped when its sent count has stood still and its queue has
    // held bytes at every watch for 10 s. If the ioctl fails, unsent stays 0 and the client is
    // kept.
    if (stats.bytesSent != client.bytesSent || unsent == 0) {
      counters_.bytesSent += growth(stats.bytesSent, client.bytesSent);
      client.bytesSent = stats.bytesSent;
      client.lastProgress = now;
    } else if (now - client.lastProgress >= timeout && !client.dropping) {
      client.dropping = true;
      sink_->drop(fd);
      continue;
    }
    // Counts at most one skip per client and watch, however many buffers were passed over in that
    // second.
    if (stats.skipped > client.skipped) {
      client.skipped = stats.skipped;
      ++counters_.clientsSkipped;
      clientLine(client, "skipped", "moved on",
                 "fell more than " + tenths(settings_.maxLagS) +
                     " behind the stream: moved on to a newer keyframe",
                 now, Event::kRelayClientMovedOn);
    }
  }
}

void Relay::updateBounds(Clock::time_point now) {
  double group = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    group = keyframeInterval_;
    if (keyframeSeen_) {
      // The keyframe's age takes over when the next one is overdue. With an interval of 4 s and a
      // lag of 3 s, soft is 7 s and hard 14 s; once the latest keyframe is 10 s old, they become
      // 13 s and 26 s. Without this, new clients starting at that old keyframe would be past the
      // bound at once.
      group = std::max(group, std::chrono::duration<double>(now - lastKeyframeAt_).count());
    }
  }
  // A new client starts as far behind as the latest keyframe is old.
  const double soft = group + settings_.maxLagS;
  hardLagS_ = 2 * soft;
  sink_->setBounds(soft, hardLagS_);
}

void Relay::openSource(Clock::time_point now) {
  ++counters_.sourceOpenings;
  muxer_->newOpening();
  {
    // Reset before the reader exists, since its first picture may arrive on another thread during
    // start(). Setting lastPicture_ to now gives the new opening a full source timeout instead of
    // one already used up by the outage.
    const std::lock_guard<std::mutex> lock(mutex_);
    pictureSinceOpening_ = false;
    lastPicture_ = now;
  }
  openedAt_ = now;
  bytesSeen_ = 0;
  bytesAt_ = now;
  waitingSaid_ = false;
  reader_ = std::make_unique<SourceReader>(
      settings_, [this](GstBuffer* picture, GstCaps* caps) { onPicture(picture, caps); });
  std::string why;
  if (!reader_->start(why)) {
    // Drops the reader again and sets retryAt_, so a failed start is handled like a later loss.
    loseSource(why, false, now);
  }
}

// Runs on the source's streaming thread, so it leaves the loop's own fields alone and writes only
// the atomics and what mutex_ guards.
void Relay::onPicture(GstBuffer* picture, GstCaps* caps) {
  const auto now = Clock::now();
  const bool keyframe = !GST_BUFFER_FLAG_IS_SET(picture, GST_BUFFER_FLAG_DELTA_UNIT);
  counters_.bytesIn += static_cast<std::int64_t>(gst_buffer_get_size(picture));
  ++counters_.pictures;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    lastPicture_ = now;
    // A new opening may bring a new clock, so forgetting the old stamp keeps an interval from
    // being measured across the gap.
    if (!pictureSinceOpening_) {
      pictureSinceOpening_ = true;
      picture_ = describeCaps(caps);
      lastKeyframeStamp_ = GST_CLOCK_TIME_NONE;
    }
    if (keyframe) {
      const GstClockTime stamp = GST_BUFFER_PTS(picture);
      // Measured on the source's stamps, not on arrival, so network jitter stays out: keyframes at
      // 10 s and 12 s give 2 s. A missing or backward stamp leaves the earlier interval in place.
      if (GST_CLOCK_TIME_IS_VALID(stamp) && GST_CLOCK_TIME_IS_VALID(lastKeyframeStamp_) &&
          stamp > lastKeyframeStamp_) {
        keyframeInterval_ = static_cast<double>(stamp - lastKeyframeStamp_) / GST_SECOND;
        counters_.keyframeIntervalS = keyframeInterval_;
      }
      counters_.lastKeyframeAt = unixNow();
      lastKeyframeStamp_ = stamp;
      lastKeyframeAt_ = now;
      keyframeSeen_ = true;
    }
  }
  // Called after mutex_ is released: the push may wait while an old muxer's thread ends, and the
  // loop needs that mutex meanwhile.
  muxer_->push(picture, caps);
}

// One look at the source per turn. A loss found at any step returns at once, because loseSource()
// has destroyed the reader that the later steps would use.
void Relay::tendSource(Clock::time_point now) {
  if (!reader_) {
    if (now >= retryAt_) {
      openSource(now);
    }
    return;
  }
  std::string why;
  bool refusedLogin = false;
  if (!reader_->running(why, refusedLogin)) {
    loseSource(why, refusedLogin, now);
    return;
  }
  why = muxer_->problem();
  if (why.empty()) {
    why = sink_->problem();
  }
  if (!why.empty()) {
    loseSource(why, false, now);
    return;
  }
  bool pictures = false;
  Clock::time_point last;
  double interval = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    pictures = pictureSinceOpening_;
    last = lastPicture_;
    interval = keyframeInterval_;
  }
  const std::int64_t bytes = reader_->bytesSeen();
  if (bytes != bytesSeen_) {
    counters_.bytesReceived += bytes - bytesSeen_;
    counters_.lastDataAt = unixNow();
    bytesSeen_ = bytes;
    bytesAt_ = now;
  }
  const auto timeout = std::chrono::duration<double>(settings_.sourceTimeoutS);
  // Either pictures or bytes prove the source alive: with a timeout of 5 s, a last picture 12 s
  // ago and bytes 1 s ago, it is kept.
  if (now - std::max(last, bytesAt_) > timeout) {
    loseSource((pictures || bytes > 0 ? "nothing came for " : "no video stream came for ") +
                   tenths(settings_.sourceTimeoutS),
               false, now);
    return;
  }
  if (!pictures && bytes > 0) {
    // Packets, but no keyframe yet: the parser waits for one.
    counters_.state = RelayState::kWaitingForKeyframe;
    if (!waitingSaid_) {
      waitingSaid_ = true;
      console_.line(
          "source waiting for the stream's first keyframe: its packets come, and a camera may "
          "send one only every few seconds (--keyframe-wait)");
    }
    // The timeout above can't catch this case, because the arriving packets keep renewing
    // bytesAt_; the wait is therefore counted from the opening.
    if (now - openedAt_ > std::chrono::duration<double>(settings_.keyframeWaitS)) {
      loseSource("its packets came for " + tenths(settings_.keyframeWaitS) +
                     " without a keyframe (--keyframe-wait)",
                 false, now);
    }
    return;
  }
  if (pictures && phase_ != Phase::kLive) {
    sayLive(now);
  }
  // Said once per run, though the interval may change later; status() shows the current one.
  if (interval > 0 && !intervalSaid_) {
    intervalSaid_ = true;
    console_.line("source has a keyframe every " + tenths(interval));
  }
}

// Reached once a picture has come, not on a mere opening, so retry_ is reset only by a source that
// delivers. everLive_ changes after the line, which uses it to tell "live" from "back".
void Relay::sayLive(Clock::time_point now) {
  std::string picture;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    picture = picture_;
  }
  const std::string after = " after " + wholeSeconds(now - lostSince_);
  console_.line((everLive_ ? "source back" + after : "source live") + ": " + picture,
                everLive_ ? Event::kRelaySourceBack : Event::kRelaySourceLive);
  counters_.state = RelayState::kLive;
  everLive_ = true;
  retry_.reset();
  phase_ = Phase::kLive;
}

void Relay::loseSource(const std::string& why, bool refusedLogin, Clock::time_point now) {
  reader_.reset();
  if (phase_ == Phase::kLive) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The loss is dated from the last picture, not from when it was noticed. Failed tries
    // afterwards leave lostSince_ alone, so both the retry delay and "source back after" cover the
    // whole outage.
    lostSince_ = lastPicture_;
    ++counters_.sourceLosses;
  }
  const int delay = static_cast<int>(retry_.next(lostSince_, now, refusedLogin).count());
  const std::string next = "; trying again in " + std::to_string(delay) + " s";
  // Keeps repeated failures quiet: losing a live source is always said, but a retry that fails is
  // said only if its reason differs from the last one in why_. Three tries failing alike after a
  // loss thus add one line at most.
  if (refusedLogin && why != why_) {
    console_.line(
        "source refused the login (is the user name, password or passphrase in the source "
        "right?): " +
            why + next,
        Event::kRelaySourceLoginRefused);
  } else if (phase_ == Phase::kLive) {
    console_.line("source lost: " + why + next + "; the clients stay connected",
                  Event::kRelaySourceLost);
  } else if (phase_ == Phase::kOpening && !everLive_) {
    console_.line("source not available: " + why + next, Event::kRelaySourceLost);
  } else if (why != why_) {
    console_.line(std::string(everLive_ ? "source still lost: " : "source still not available: ") +
                  why + next);
  }
  why_ = why;
  // Stays kLost through the next openings until sayLive(), so kOpening describes only the time
  // before the first loss or first picture.
  phase_ = Phase::kLost;
  counters_.state = refusedLogin ? RelayState::kLoginRefused : RelayState::kLost;
  retryAt_ = now + std::chrono::seconds(delay);
}

std::string Relay::status(Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - statusAt_).count();
  // start() calls this right after setting statusAt_, so a short span keeps the old rate instead
  // of dividing by almost nothing. With 1,250,000 picture bytes over 2 s, the rate is 5,000,000
  // bits a second, shown as "5.0 Mbit/s".
  if (elapsed >= 1) {
    const std::int64_t bytes = counters_.bytesIn;
    bitRate_ = static_cast<double>(bytes - statusBytes_) * 8 / elapsed;
    statusBytes_ = bytes;
    statusAt_ = now;
  }
  const std::size_t clients = clients_.size();
  std::string text = std::to_string(clients) + (clients == 1 ? " client; " : " clients; ");
  double interval = 0;
  std::string picture;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    interval = keyframeInterval_;
    picture = picture_;
  }
  switch (phase_) {
    case Phase::kOpening:
      return text +
             (waitingSaid_ ? "source waiting for the stream's first keyframe" : "source opening");
    case Phase::kLive: {
      char rate[32];
      std::snprintf(rate, sizeof rate, "%.1f Mbit/s", bitRate_ / 1e6);
      return text + "source live: " + picture +
             (interval > 0 ? ", a keyframe every " + tenths(interval) : std::string()) + ", " +
             rate;
    }
    case Phase::kLost:
      break;
  }
  // While a new try is under way, retryAt_ has passed, so the countdown is left out and the last
  // reason stands alone.
  return text +
         (everLive_ ? "source lost " + wholeSeconds(now - lostSince_) + " ago: "
                    : "source not available: ") +
         why_ +
         (retryAt_ > now ? "; trying again in " + wholeSeconds(retryAt_ - now) : std::string());
}
