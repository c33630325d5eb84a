// frame-server: the other end of the video client. One source streamed to
// several viewers at once, each at its own pace. This is the server's body,
// loaded and run by the small frame-server program (main.cpp).
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "feed.h"
#include "live/inputs.h"
#include "live/live_source.h"
#include "options.h"
#include "pacer.h"
#include "serve/acceptor.h"
#include "serve/listener.h"
#include "serve/status.h"
#include "serve/worker.h"
#include "service.h"
#include "sources/source.h"
#include "stop.h"

namespace {

std::string rateText(const Options& options, bool live) {
  char text[64] = "as fast as taken";
  if (live) {
    if (options.fpsGiven && options.fps > 0) {
      std::snprintf(text, sizeof text, "live, at most %g frames/s", options.fps);
    } else {
      std::snprintf(text, sizeof text, "live");
    }
  } else if (options.fps > 0) {
    std::snprintf(text, sizeof text, "%g frames/s", options.fps);
  }
  return text;
}

// The stop signal waiting on signals (a signalfd), if one came within waitMs;
// the wait ends early too when one of the others is readable (-1: none).
int takeSignal(int signals, int waitMs, int endedFd = -1, int noneLeftFd = -1) {
  pollfd wait[3] = {{signals, POLLIN, 0}, {endedFd, POLLIN, 0}, {noneLeftFd, POLLIN, 0}};
  poll(wait, 3, std::max(0, waitMs));
  if ((wait[2].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t taken = read(noneLeftFd, &count, sizeof count);
  }
  signalfd_siginfo taken{};
  if ((wait[0].revents & POLLIN) != 0 && read(signals, &taken, sizeof taken) == sizeof taken) {
    return static_cast<int>(taken.ssi_signo);
  }
  return 0;
}

const char* signalName(int signal) {
  return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
}

void sayStopping(int signal, Console& console) {
  const std::string line =
      std::string(signalName(signal)) + ": stopping; no new connections, each one ends now";
  console.status("", {});
  console.line(line);
  service::stopping(line);
}

// A file source that is not there, or not readable, yet (--wait-for-source):
// tried again after 1, 2, 4 ... at most 30 s, with a line when the reason
// changes and one when it opens. Null if a stop signal came first.
std::unique_ptr<FrameSource> awaitSource(const Options& options, int signals, std::string problem,
                                         Console& console, int& signal) {
  using Clock = std::chrono::steady_clock;
  constexpr int kLongestWaitS = 30;
  console.line("source not available: " + problem + "; waiting for it");
  const auto since = Clock::now();
  int backoffS = 1;
  auto nextTry = since + std::chrono::seconds(backoffS);
  const auto alive = service::aliveEvery();
  for (;;) {
    service::update("0 viewers; source not available: " + problem);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTry - Clock::now());
    if (alive.count() > 0) {
      wait = std::min(wait, alive);
    }
    signal = takeSignal(signals, static_cast<int>(wait.count()) + 1);
    if (signal > 0) {
      return nullptr;
    }
    const auto now = Clock::now();
    if (now < nextTry) {
      continue;
    }
    std::string error;
    std::unique_ptr<FrameSource> source = openSource(options, error);
    if (source) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - since);
      console.line("source ready after " + std::to_string(waited.count()) +
                   " s: " + options.source);
      return source;
    }
    if (error != problem) {
      console.line("source still not available: " + error);
      problem = error;
    }
    backoffS = std::min(backoffS * 2, kLongestWaitS);
    nextTry = now + std::chrono::seconds(backoffS);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int frame_server_main(int argc, char** argv) {
  // SIGTERM, SIGINT and SIGHUP (a closed terminal) stop the server cleanly,
  // taken by this thread alone, in its loop below. The launcher has blocked
  // them already, before this library and its own were loaded, so that one
  // that comes while the server starts waits for that loop; they stay
  // blocked in every thread started from here on.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Options options;
  std::string error;
  switch (parseOptions(argc, argv, options, error)) {
    case ParseOutcome::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case ParseOutcome::kError:
      std::fprintf(stderr, "frame-server: %s\n\n%s", error.c_str(), kUsage);
      return 2;
    case ParseOutcome::kRun:
      break;
  }
  // A viewer that leaves is a normal end of its connection, not of the server.
  std::signal(SIGPIPE, SIG_IGN);
  // The stop signals come through a descriptor, as they stay blocked.
  const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);

  Stop stop;
  const bool live = isLive(options);
  LiveOpener opener;
  std::unique_ptr<FrameSource> source;
  if (live) {
    if (!makeLiveOpener(options, stop, opener, error)) {
      std::fprintf(stderr, "frame-server: %s\n", error.c_str());
      return 1;
    }
  } else {
    source = openSource(options, error);
    if (!source && !(options.waitForSource && namesAFile(options))) {
      std::fprintf(stderr, "frame-server: %s\n", error.c_str());
      return 1;
    }
    if (source && !options.fpsGiven && source->nativeFps() > 0) {
      options.fps = source->nativeFps();
    }
  }

  std::FILE* frameLog = nullptr;
  if (!options.frameLog.empty()) {
    frameLog = std::fopen(options.frameLog.c_str(), "w");
    if (frameLog == nullptr) {
      std::fprintf(stderr, "frame-server: cannot write the frame log %s: %s\n",
                   options.frameLog.c_str(), std::strerror(errno));
      return 1;
    }
  }

  bool givenSocket = false;
  const int listener = listenOn(options, error, givenSocket);
  if (listener < 0) {
    if (givenSocket || error.find("systemd") != std::string::npos) {
      std::fprintf(stderr, "frame-server: %s\n", error.c_str());
    } else {
      std::fprintf(stderr, "frame-server: cannot listen on %s:%d: %s\n", options.bind.c_str(),
                   options.port, error.c_str());
    }
    return 1;
  }
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  std::fprintf(stderr, "frame-server: listening on %s%s, source %s, %s, up to %d viewers\n",
               describe(bound).c_str(), givenSocket ? " (a socket from systemd)" : "",
               options.source.c_str(), rateText(options, live).c_str(), options.maxViewers);
  for (const std::string& warning : options.warnings) {
    std::fprintf(stderr, "frame-server: warning: %s\n", warning.c_str());
  }
  if (!isLoopback(ntohl(bound.sin_addr.s_addr)) && options.allow.empty()) {
    std::fprintf(stderr,
                 "frame-server: warning: every host that can reach %s may watch; to limit who "
                 "may, give --allow CIDR[,CIDR...], as in --allow 192.0.2.0/24\n",
                 describe(bound).c_str());
  }

  Console console(!options.quiet);
  service::ready(source || live ? "0 viewers" : "0 viewers; waiting for the source");
  if (!source && !live) {
    int signal = 0;
    source = awaitSource(options, signals, error, console, signal);
    if (!source) {
      sayStopping(signal, console);
      close(signals);
      close(listener);
      return 0;
    }
    if (!options.fpsGiven && source->nativeFps() > 0) {
      options.fps = source->nativeFps();
    }
  }
  FrameFeed feed(options.maxViewers);
  bool stopped = false;
  int status = 0;
  {
    Acceptor acceptor(listener, stop, options, console);
    std::vector<std::unique_ptr<Worker>> workers;
    workers.reserve(static_cast<std::size_t>(options.maxViewers));
    for (int i = 0; i < options.maxViewers; ++i) {
      workers.push_back(std::make_unique<Worker>(acceptor, stop, options, feed, console, frameLog));
    }
    std::unique_ptr<Pacer> pacer;
    std::unique_ptr<LiveSource> liveSource;
    if (live) {
      liveSource = std::make_unique<LiveSource>(opener, feed, options, console, stop);
    } else {
      pacer = std::make_unique<Pacer>(*source, feed, options);
    }
    Status report(workers, live ? std::function<std::string()>([&] { return liveSource->status(); })
                                : nullptr);
    // systemctl status names a source that is not live too.
    const std::string sourceText =
        live ? "" : "; source " + options.source + ", " + rateText(options, live);
    // Off a terminal (a journal, a log file) the status comes once a minute.
    // Under a service manager, what `systemctl status` shows and the
    // watchdog's sign of life are kept fresh in between, in ticks that divide
    // the status's period.
    const double every = options.statusEveryS > 0     ? options.statusEveryS
                         : isatty(STDERR_FILENO) == 1 ? 1.0
                                                      : 60.0;
    double longestTick = every;
    if (service::listening()) {
      longestTick = std::min(longestTick, 5.0);
    }
    if (service::aliveEvery().count() > 0) {
      longestTick =
          std::min(longestTick, std::chrono::duration<double>(service::aliveEvery()).count());
    }
    const int ticksPerStatus = std::max(1, static_cast<int>(std::ceil(every / longestTick - 1e-9)));
    const double tick = every / ticksPerStatus;
    int ticks = 0;
    auto last = std::chrono::steady_clock::now();
    // The loop sleeps until a signal, a tick, or the source's end.
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const double sinceTick = std::chrono::duration<double>(now - last).count();
      // Once the source has ended, until the last connection has had its line.
      int waitMs = static_cast<int>(std::ceil((tick - sinceTick) * 1000));
      // With --idle-exit, a server with no connection ends once it has had
      // none for that long.
      if (options.idleExitS > 0 && !acceptor.anyConnection()) {
        const auto idleUntil =
            acceptor.lastChange() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(options.idleExitS));
        if (now >= idleUntil) {
          char line[96];
          std::snprintf(line, sizeof line, "no viewer for %g s: exiting (--idle-exit)",
                        options.idleExitS);
          console.status("", {});
          console.line(line);
          service::stopping(line);
          break;
        }
        waitMs = std::min(
            waitMs, static_cast<int>(
                        std::chrono::ceil<std::chrono::milliseconds>(idleUntil - now).count()));
      }
      const bool ended = feed.ended();
      if (ended) {
        waitMs = std::min(waitMs, 50);
      }
      const int signal = takeSignal(signals, waitMs, ended ? -1 : feed.endedFd(),
                                    options.idleExitS > 0 ? acceptor.noneLeftFd() : -1);
      if (signal > 0) {
        sayStopping(signal, console);
        stopped = true;
        break;
      }
      // A finite source ends the server once every connection has had its end.
      if (feed.ended()) {
        bool busy = false;
        for (const auto& worker : workers) {
          busy = busy || worker->busy();
        }
        if (!busy) {
          break;
        }
      }
      const auto then = std::chrono::steady_clock::now();
      const double seconds = std::chrono::duration<double>(then - last).count();
      if (seconds >= tick) {
        const Status::Report status = report.take(seconds);
        service::update(status.heading + sourceText);
        if (++ticks >= ticksPerStatus) {
          console.status(status.heading, status.viewers);
          ticks = 0;
        }
        last = then;
      }
    }
    close(signals);
    console.status("", {});
    stop.request();
    feed.stop();
    workers.clear();  // joins them, each after its connection's line
    liveSource.reset();
    pacer.reset();
    const std::string problem = feed.problem();
    if (!problem.empty() && !stopped) {
      console.line(problem);
    }
    status = !stopped && feed.failed() ? 1 : 0;
  }
  close(listener);
  if (frameLog != nullptr) {
    std::fclose(frameLog);
  }
  return status;
}
