#include "server.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>

#include "listener.h"
#include "live/live_source.h"
#include "networks.h"
#include "poll_timeout.h"
#include "service.h"
#include "settings.h"
#include "sources/library_log.h"
#include "sources/pacer.h"
#include "stop_signals.h"
#include "text_helpers.h"

namespace {

// The longest between two notes to a service manager, so that what
// `systemctl status` shows stays fresh.
constexpr std::chrono::seconds kServiceNoteEvery{5};

}  // namespace

Server::Server(Options options, const StreamShape& shape)
    : options_(std::move(options)),
      shape_(shape),
      console_(!options_.quiet),
      startedAt_(Clock::now()),
      metricsOut_({options_.metricsBind, options_.metricsPort, options_.metricsFile},
                  [this](bool running) { return metrics_.text(running); }) {}

Server::~Server() {
  if (frameLog_ != nullptr) {
    std::fclose(frameLog_);
  }
}

bool Server::start() {
  // The stop signals stay blocked in every thread started from here on, and
  // are taken by the loop alone, through a descriptor.
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signals_.reset(signalfd(-1, &signals, SFD_CLOEXEC));
  // A viewer that leaves is a normal end of its connection, not of the server.
  std::signal(SIGPIPE, SIG_IGN);
  passLibraryLinesTo([this](const std::string& line) { console_.line(line); });
  return openSourceOrItsOpener() && openFrameLog() && openListener() &&
         metricsOut_.open(!options_.allow.empty());
}

bool Server::openSourceOrItsOpener() {
  live_ = isLive(sourceSettings(options_));
  std::string error;
  if (live_) {
    if (!makeLiveOpener(liveSettings(options_), stop_, opener_, error)) {
      sayAtStart(error, Event::kError);
      return false;
    }
    return true;
  }
  metrics_.opened();
  source_ = openSource(sourceSettings(options_), error, stop_.fd());
  if (!source_ && !(options_.waitForSource && namesAFile(options_.source))) {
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
  listener_ = listenOn(listenSettings(options_), error, givenSocket_);
  if (listener_.valid()) {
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
  getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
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

std::string Server::rateText() const {
  if (live_) {
    return options_.fps && *options_.fps > 0
               ? "live, at most " + shortNumber(*options_.fps) + " frames/s"
               : "live";
  }
  const std::optional<double> paced = pacer_ != nullptr ? pacer_->fps() : std::nullopt;
  const double fps = paced ? *paced : pacedFps(options_.fps, source_.get());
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
  // Rounded up, so that a tick is never longer than longest: a status every 60 s with notes at
  // most 5 s apart gives 12 ticks of 5 s, and one every 7 s gives 2 ticks of 3.5 s. The 1e-9 keeps
  // a rounding error just above a whole quotient from adding a tick.
  ticks.ticksPerLog = std::max(1, static_cast<int>(std::ceil(every / longest - 1e-9)));
  ticks.tick = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(every / ticks.ticksPerLog));
  return ticks;
}

void Server::startThreads() {
  feed_ = std::make_unique<FrameFeed>(options_.maxViewers);
  if (live_) {
    producer_ = std::make_unique<LiveSource>(opener_, *feed_, liveSettings(options_), console_,
                                             stop_, metrics_);
  } else {
    auto pacer =
        std::make_unique<Pacer>(std::move(source_), sourceMissing_,
                                Pacer::Settings{sourceSettings(options_), options_.fps, stop_.fd()},
                                *feed_, console_, metrics_, startedAt_);
    pacer_ = pacer.get();
    producer_ = std::move(pacer);
  }
  context_ = std::make_unique<SessionContext>(
      SessionContext{options_.sendTimeoutS, shape_, *feed_, stop_, frameLog_, metrics_});
  slots_ = std::make_unique<SlotQueue>(options_.maxPerHost);
  acceptor_ = std::make_unique<Acceptor>(listener_.get(), stop_, acceptSettings(options_), console_,
                                         *slots_, metrics_);
  metrics_.readFrom([this] {
    const SlotQueue::Counts counts = slots_->counts();
    return metrics::Readings{counts.streaming, counts.waiting};
  });
  metricsOut_.serve([this](std::uint32_t host) { return allowedBy(options_.allow, host); }, stop_,
                    console_);
  workers_.reserve(static_cast<std::size_t>(options_.maxViewers));
  for (int i = 0; i < options_.maxViewers; ++i) {
    workers_.push_back(std::make_unique<Worker>(*slots_, *acceptor_, *context_));
  }
  status_ = std::make_unique<Status>(workers_);
}

int Server::run() {
  service::ready(!live_ && !source_ ? "0 viewers; waiting for the source" : "0 viewers");
  startThreads();
  ticks_ = statusTicks();
  lastTick_ = Clock::now();
  tickAt_ = lastTick_ + ticks_.tick;
  idleSince_ = lastTick_;
  for (;;) {
    // A source that ended before the loop came to wait on it (its descriptor
    // is not waited on once it has ended) is seen without a wait.
    const Clock::time_point wake =
        sourceEndedForEveryViewer() ? Clock::now() : std::min(tickAt_, idleExitAt());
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
    if (now >= tickAt_) {
      tick(now);
    }
  }
}

int Server::sleepUntil(Clock::time_point wake) {
  // Once the source has ended, its descriptor stays readable: the loop waits
  // for the connections to end instead.
  pollfd wait[4] = {{signals_.get(), POLLIN, 0},
                    {feed_->ended() ? -1 : feed_->endedFd(), POLLIN, 0},
                    {slots_->changed().fd(), POLLIN, 0},
                    {metrics_.changed().fd(), POLLIN, 0}};
  poll(wait, 4, pollTimeout(wake));
  if ((wait[2].revents & POLLIN) != 0) {
    slots_->changed().clear();
  }
  if ((wait[3].revents & POLLIN) != 0) {
    metrics_.changed().clear();
    metricsOut_.write(console_);
  }
  signalfd_siginfo taken{};
  if ((wait[0].revents & POLLIN) != 0 &&
      read(signals_.get(), &taken, sizeof taken) == sizeof taken) {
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
  const SlotQueue::Counts counts = slots_->counts();
  if (counts.open > 0) {
    idleSince_.reset();
  } else if (!idleSince_ || counts.opened != openedSeen_) {
    idleSince_ = now;  // the last one closed, or came and went, just now
  }
  openedSeen_ = counts.opened;
  return now >= idleExitAt();
}

bool Server::sourceEndedForEveryViewer() const {
  return feed_->ended() && slots_->counts().streaming == 0;
}

void Server::tick(Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - lastTick_).count();
  const Producer::Given given = producer_->given();
  const Producer::Given lately{given.frames - lastGiven_.frames,
                               given.damaged - lastGiven_.damaged};
  lastGiven_ = given;
  const Status::Report report =
      status_->take(seconds, slots_->counts().waiting, producer_->status(lately, seconds));
  // systemctl status names a source that is not live too, once it is open.
  const bool named = !live_ && pacer_->fps().has_value();
  service::update(report.heading +
                  (named ? "; source " + options_.source + ", " + rateText() : ""));
  if (++ticksSinceLog_ >= ticks_.ticksPerLog) {
    console_.status(report.heading, report.viewers);
    ticksSinceLog_ = 0;
  }
  metricsOut_.write(console_);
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
  metricsOut_.close();
  acceptor_.reset();  // closes the connections that still wait, with their lines
  const std::string problem = feed_->problem();
  if (!problem.empty() && !stopped) {
    console_.line(problem, feed_->failed() ? Event::kError : Event::kInfo);
  }
  metricsOut_.write(console_, false);
  return !stopped && feed_->failed() ? 1 : 0;
}

int runServer(Parsed parsed, Options options, const Problem& problem, const std::string& help,
              const StreamShape& shape) {
  // The server's work is on threads of its own (a live source's reader and
  // the stage that scales its pictures, each viewer's sender): OpenCV's pool
  // would wake threads of its for each small resize, for more CPU a frame
  // and no frame sooner.
  cv::setNumThreads(0);
  if (parsed == Parsed::kHelp) {
    std::fputs(help.c_str(), stdout);
    return 0;
  }
  Problem wrong = problem;
  if (parsed == Parsed::kRun && !readSourceFile(options, wrong)) {
    sayAtStart(wrong, Event::kError);
    return 1;
  }
  if (parsed == Parsed::kRun) {
    wrong = sourceProblem(sourceSettings(options));
    const std::vector<std::string> idle =
        whatChangesNothing(sourceSettings(options), service::listening());
    options.warnings.insert(options.warnings.end(), idle.begin(), idle.end());
  }
  if (!wrong.empty()) {
    sayAtStart(wrong + " (see frame-server --help)", Event::kError);
    return 2;
  }
  Server server(std::move(options), shape);
  if (!server.start()) {
    return 1;
  }
  return server.run();
}
