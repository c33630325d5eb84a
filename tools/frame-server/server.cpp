#include "server.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "live/live_source.h"
#include "pacer.h"
#include "serve/listener.h"
#include "service.h"
#include "sources/library_log.h"
#include "stop_signals.h"

namespace {

// The longest between two notes to a service manager, so that what
// `systemctl status` shows stays fresh.
constexpr std::chrono::seconds kServiceNoteEvery{5};

std::string counted(long long count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

Server::Server(Options options)
    : options_(std::move(options)), console_(!options_.quiet), startedAt_(Clock::now()) {}

Server::~Server() {
  if (signals_ >= 0) {
    close(signals_);
  }
  if (listener_ >= 0) {
    close(listener_);
  }
  if (metricsListener_ >= 0) {
    close(metricsListener_);
  }
  if (frameLog_ != nullptr) {
    std::fclose(frameLog_);
  }
}

bool Server::start() {
  // The stop signals stay blocked in every thread started from here on, and
  // are taken by the loop alone, through a descriptor.
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signals_ = signalfd(-1, &signals, SFD_CLOEXEC);
  // A viewer that leaves is a normal end of its connection, not of the server.
  std::signal(SIGPIPE, SIG_IGN);
  passLibraryLinesTo([this](const std::string& line) { console_.line(line); });
  return openSourceOrItsOpener() && openFrameLog() && openListener() && openMetrics();
}

bool Server::openMetrics() {
  if (!options_.metricsBind.empty()) {
    std::string error;
    metricsListener_ =
        metrics::listenForScrapers(options_.metricsBind, options_.metricsPort, error);
    if (metricsListener_ < 0) {
      sayAtStart("cannot listen for metrics on " + options_.metricsBind + ":" +
                     std::to_string(options_.metricsPort) + ": " + error,
                 Event::kError);
      return false;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(metricsListener_, reinterpret_cast<sockaddr*>(&bound), &length);
    sayAtStart("metrics on http://" + addressAndPort(bound) + "/metrics");
    if (!isLoopback(ntohl(bound.sin_addr.s_addr)) && options_.allow.empty()) {
      sayAtStart("warning: every host that can reach " + addressAndPort(bound) +
                     " may read the metrics; to limit who may, give --allow CIDR[,CIDR...]",
                 Event::kWarning);
    }
  }
  if (!options_.metricsFile.empty()) {
    metricsFile_.emplace(options_.metricsFile);
    std::string error;
    if (!metricsFile_->write(metrics_.text(true, metrics::Registry::For::kTextfile), error)) {
      sayAtStart("cannot write the metrics file " + options_.metricsFile + ": " + error,
                 Event::kError);
      return false;
    }
  }
  return true;
}

void Server::writeMetricsFile(bool running) {
  if (!metricsFile_) {
    return;
  }
  std::string error;
  if (metricsFile_->write(metrics_.text(running, metrics::Registry::For::kTextfile), error)) {
    metricsFileProblem_.clear();
  } else if (error != metricsFileProblem_) {
    console_.line("cannot write the metrics file " + options_.metricsFile + ": " + error,
                  Event::kError);
    metricsFileProblem_ = error;
  }
}

bool Server::openSourceOrItsOpener() {
  live_ = isLive(options_);
  std::string error;
  if (live_) {
    if (!makeLiveOpener(options_, stop_, opener_, error)) {
      sayAtStart(error, Event::kError);
      return false;
    }
    return true;
  }
  metrics_.opened();
  source_ = openSource(options_, error);
  if (!source_ && !(options_.waitForSource && namesAFile(options_))) {
    sayAtStart(error, Event::kError);
    return false;
  }
  sourceMissing_ = error;
  metrics_.setState(source_ ? metrics::SourceState::kLive : metrics::SourceState::kLost);
  return true;
}

bool Server::openFrameLog() {
  if (options_.frameLog.empty()) {
    return true;
  }
  frameLog_ = std::fopen(options_.frameLog.c_str(), "w");
  if (frameLog_ == nullptr) {
    sayAtStart("cannot write the frame log " + options_.frameLog + ": " + std::strerror(errno),
               Event::kError);
    return false;
  }
  return true;
}

bool Server::openListener() {
  std::string error;
  listener_ = listenOn(options_, error, givenSocket_);
  if (listener_ >= 0) {
    sayListening();
    return true;
  }
  if (givenSocket_ || error.find("systemd") != std::string::npos) {
    sayAtStart(error, Event::kError);
  } else {
    sayAtStart("cannot listen on " + options_.bind + ":" + std::to_string(options_.port) + ": " +
                   error +
                   (error == std::strerror(EADDRINUSE)
                        ? " (another frame server, or another program, listens there: stop it, or "
                          "give another --port)"
                        : ""),
               Event::kError);
  }
  return false;
}

void Server::sayListening() const {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
  sayAtStart("listening on " + addressAndPort(bound) +
             (givenSocket_ ? " (a socket from systemd)" : "") + ", source " + options_.source +
             ", " + rateText() + ", up to " + counted(options_.maxViewers, "viewer", "viewers"));
  for (const std::string& warning : options_.warnings) {
    sayAtStart("warning: " + warning, Event::kWarning);
  }
  if (!isLoopback(ntohl(bound.sin_addr.s_addr)) && options_.allow.empty()) {
    sayAtStart("warning: every host that can reach " + addressAndPort(bound) +
                   " may watch; to limit who may, give --allow CIDR[,CIDR...], as in --allow "
                   "192.0.2.0/24",
               Event::kWarning);
  }
}

double Server::pacedFps() const {
  if (options_.fps) {
    return *options_.fps;
  }
  return source_ && source_->nativeFps() > 0 ? source_->nativeFps() : kPacedFps;
}

std::string Server::rateText() const {
  if (live_) {
    return options_.fps && *options_.fps > 0
               ? "live, at most " + shortNumber(*options_.fps) + " frames/s"
               : "live";
  }
  const double fps = pacedFps();
  return fps > 0 ? shortNumber(fps) + " frames/s" : "as fast as taken";
}

Server::Ticks Server::statusTicks() const {
  // Off a terminal (a journal, a log file) the status comes once a minute.
  // Under a service manager, what `systemctl status` shows and the
  // watchdog's sign of life are kept fresh in between, in ticks that divide
  // the status's period.
  const double every = options_.statusEveryS.value_or(
      isatty(STDERR_FILENO) == 1 ? kStatusOnTerminalS : kStatusInLogS);
  double longest = every;
  if (service::listening()) {
    longest = std::min(longest, std::chrono::duration<double>(kServiceNoteEvery).count());
  }
  if (service::aliveEvery().count() > 0) {
    longest = std::min(longest, std::chrono::duration<double>(service::aliveEvery()).count());
  }
  Ticks ticks;
  ticks.ticksPerLog = std::max(1, static_cast<int>(std::ceil(every / longest - 1e-9)));
  ticks.tick = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(every / ticks.ticksPerLog));
  return ticks;
}

void Server::startThreads() {
  feed_ = std::make_unique<FrameFeed>(options_.maxViewers);
  context_ = std::make_unique<SessionContext>(
      SessionContext{options_, *feed_, stop_, frameLog_, metrics_});
  acceptor_ = std::make_unique<Acceptor>(listener_, stop_, options_, console_, metrics_);
  metrics_.readFrom([this] {
    const Acceptor::Counts counts = acceptor_->counts();
    return metrics::Readings{counts.streaming, counts.waiting};
  });
  if (metricsListener_ >= 0) {
    endpoint_ = std::make_unique<metrics::Endpoint>(
        metricsListener_,
        [this](std::uint32_t host) {
          sockaddr_in peer{};
          peer.sin_addr.s_addr = htonl(host);
          return allowed(options_, peer);
        },
        [this] { return metrics_.text(); }, stop_, console_);
  }
  workers_.reserve(static_cast<std::size_t>(options_.maxViewers));
  for (int i = 0; i < options_.maxViewers; ++i) {
    workers_.push_back(std::make_unique<Worker>(*acceptor_, *context_));
  }
  status_ = std::make_unique<Status>(workers_);
  if (live_) {
    producer_ = std::make_unique<LiveSource>(opener_, *feed_, options_, console_, stop_, metrics_);
  } else if (source_) {
    startPacer();
  }
}

void Server::startPacer() {
  producer_ = std::make_unique<Pacer>(*source_, *feed_, pacedFps(), !options_.fps.has_value(),
                                      options_.loop, metrics_);
}

int Server::run() {
  const bool missing = !live_ && !source_;
  service::ready(missing ? "0 viewers; waiting for the source" : "0 viewers");
  if (missing) {
    console_.line("source not available: " + sourceMissing_ + "; waiting for it",
                  Event::kSourceLost);
    sourceTryAt_ = startedAt_ + retry_.next(startedAt_, startedAt_);
  }
  startThreads();
  ticks_ = statusTicks();
  lastTick_ = Clock::now();
  tickAt_ = lastTick_ + ticks_.tick;
  idleSince_ = lastTick_;
  for (;;) {
    const Clock::time_point wake = std::min({tickAt_, sourceTryAt_, idleExitAt()});
    const int signal = sleepUntil(wake);
    if (signal > 0) {
      sayStopping(std::string(stopSignalName(signal)) +
                  ": stopping; no new connections, each one ends now");
      return shutDown(true);
    }
    const Clock::time_point now = Clock::now();
    if (idleLongEnough(now)) {
      sayStopping("no viewer for " + shortNumber(options_.idleExitS) + " s: exiting (--idle-exit)");
      return shutDown(false);
    }
    if (sourceEndedForEveryViewer()) {
      return shutDown(false);
    }
    if (now >= sourceTryAt_) {
      trySource(now);
    }
    if (now >= tickAt_) {
      tick(now);
    }
  }
}

int Server::sleepUntil(Clock::time_point wake) {
  const auto left =
      wake == Clock::time_point::max()
          ? std::chrono::milliseconds(-1)
          : std::max(std::chrono::milliseconds(0),
                     std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()));
  // Once the source has ended, its descriptor stays readable: the loop waits
  // for the connections to end instead.
  pollfd wait[4] = {{signals_, POLLIN, 0},
                    {feed_->ended() ? -1 : feed_->endedFd(), POLLIN, 0},
                    {acceptor_->changedFd(), POLLIN, 0},
                    {metrics_.changedFd(), POLLIN, 0}};
  poll(wait, 4, static_cast<int>(std::min<long long>(left.count(), INT32_MAX)));
  std::uint64_t changes = 0;
  if ((wait[2].revents & POLLIN) != 0) {
    [[maybe_unused]] const ssize_t taken = read(acceptor_->changedFd(), &changes, sizeof changes);
  }
  if ((wait[3].revents & POLLIN) != 0) {
    [[maybe_unused]] const ssize_t taken = read(metrics_.changedFd(), &changes, sizeof changes);
    writeMetricsFile();
  }
  signalfd_siginfo taken{};
  if ((wait[0].revents & POLLIN) != 0 && read(signals_, &taken, sizeof taken) == sizeof taken) {
    return static_cast<int>(taken.ssi_signo);
  }
  return 0;
}

Server::Clock::time_point Server::idleExitAt() const {
  if (options_.idleExitS <= 0 || !idleSince_) {
    return Clock::time_point::max();
  }
  return *idleSince_ + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(options_.idleExitS));
}

bool Server::idleLongEnough(Clock::time_point now) {
  const Acceptor::Counts counts = acceptor_->counts();
  if (counts.open > 0) {
    idleSince_.reset();
  } else if (!idleSince_ || counts.opened != openedSeen_) {
    idleSince_ = now;  // the last one closed, or came and went, just now
  }
  openedSeen_ = counts.opened;
  return now >= idleExitAt();
}

bool Server::sourceEndedForEveryViewer() const {
  return feed_->ended() && acceptor_->counts().streaming == 0;
}

void Server::trySource(Clock::time_point now) {
  std::string error;
  metrics_.opened();
  source_ = openSource(options_, error);
  if (source_) {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - startedAt_);
    console_.line("source ready after " + std::to_string(waited.count()) + " s: " + options_.source,
                  Event::kSourceLive);
    sourceTryAt_ = Clock::time_point::max();
    metrics_.setState(metrics::SourceState::kLive);
    startPacer();
    return;
  }
  if (error != sourceMissing_) {
    console_.line("source still not available: " + error, Event::kSourceLost);
    sourceMissing_ = error;
  }
  sourceTryAt_ = now + retry_.next(startedAt_, now);
}

void Server::tick(Clock::time_point now) {
  const std::string source =
      producer_ ? producer_->status() : "source not available: " + sourceMissing_;
  const Status::Report report = status_->take(
      std::chrono::duration<double>(now - lastTick_).count(), acceptor_->counts().waiting, source);
  // systemctl status names a source that is not live too.
  const bool named = !live_ && producer_;
  service::update(report.heading +
                  (named ? "; source " + options_.source + ", " + rateText() : ""));
  if (++ticksSinceLog_ >= ticks_.ticksPerLog) {
    console_.status(report.heading, report.viewers);
    ticksSinceLog_ = 0;
  }
  writeMetricsFile();
  lastTick_ = now;
  tickAt_ = now + ticks_.tick;
}

void Server::sayStopping(const std::string& line) {
  console_.status("", {});
  console_.line(line);
  service::stopping(line);
}

int Server::shutDown(bool stopped) {
  console_.status("", {});
  stop_.request();
  feed_->stop();
  workers_.clear();  // joins them, each after its connection's line
  producer_.reset();
  endpoint_.reset();
  acceptor_.reset();  // closes the connections that still wait, with their lines
  const std::string problem = feed_->problem();
  if (!problem.empty() && !stopped) {
    console_.line(problem, feed_->failed() ? Event::kError : Event::kInfo);
  }
  writeMetricsFile(false);
  return !stopped && feed_->failed() ? 1 : 0;
}
