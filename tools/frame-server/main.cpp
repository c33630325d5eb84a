// frame-server: the other end of the video client, for demos and tests. One
// source streamed to several viewers at once, each at its own pace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "feed.h"
#include "options.h"
#include "session.h"
#include "source.h"

namespace {

int listenOn(const Options& options, std::string& error) {
  // Non-blocking, so that the workers that wait for a connection together can
  // lose the race for it without blocking.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) {
    error = std::strerror(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options.port));
  inet_pton(AF_INET, options.bind.c_str(), &address.sin_addr);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0) {
    error = std::strerror(errno);
    close(listener);
    return -1;
  }
  return listener;
}

std::string describe(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// One worker for each viewer that may be served at once: it accepts a
// connection, serves it to its end, and accepts the next. With every worker
// busy, new connections wait in the listen queue.
class Worker {
 public:
  Worker(int listener, int stop, const Options& options, FrameFeed& feed, Console& console,
         std::FILE* frameLog)
      : listener_(listener),
        stop_(stop),
        options_(options),
        feed_(feed),
        console_(console),
        frameLog_(frameLog),
        thread_(&Worker::run, this) {}
  ~Worker() { thread_.join(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  const ViewerStats& stats() const { return stats_; }
  bool busy() const { return busy_; }
  std::string client() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return client_;
  }

 private:
  void run() {
    for (;;) {
      pollfd wait[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(wait, 2, -1) < 0) {
        continue;  // interrupted
      }
      if ((wait[1].revents & POLLIN) != 0) {
        return;
      }
      sockaddr_in peer{};
      socklen_t peerLength = sizeof peer;
      busy_ = true;
      const int connection =
          accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
      if (connection < 0) {
        busy_ = false;
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
          console_.line(std::string("accept failed: ") + std::strerror(errno));
          // Out of descriptors or memory: let it pass, do not spin.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        continue;
      }
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        client_ = describe(peer);
      }
      stats_.framesSent = 0;
      stats_.skipped = 0;
      stats_.bytes = 0;
      const SessionOutcome outcome =
          serveViewer(connection, options_, feed_, client(), stats_, frameLog_);
      console_.line(client() + ": " + outcome.request + ", " + std::to_string(outcome.framesSent) +
                    " frames sent, " + std::to_string(outcome.skipped) + " skipped, " +
                    outcome.ending);
      busy_ = false;
    }
  }

  const int listener_;
  const int stop_;
  const Options& options_;
  FrameFeed& feed_;
  Console& console_;
  std::FILE* frameLog_;
  ViewerStats stats_;
  std::atomic<bool> busy_{false};
  mutable std::mutex mutex_;
  std::string client_;
  std::thread thread_;  // last: starts once everything above is set
};

// The status once a second: each streaming viewer's frames/s, MB/s and the
// frames it skipped.
class Status {
 public:
  explicit Status(std::size_t workers) : last_(workers) {}

  void show(const std::vector<std::unique_ptr<Worker>>& workers, double seconds, Console& console) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < workers.size(); ++i) {
      const ViewerStats& stats = workers[i]->stats();
      Sample now{stats.framesSent, stats.bytes};
      Sample& before = last_[i];
      if (!stats.streaming) {
        before = {};
        continue;
      }
      char text[160];
      std::snprintf(text, sizeof text,
                    "%s: %lld frames sent, %.1f frames/s, %.1f MB/s, %lld skipped",
                    workers[i]->client().c_str(), static_cast<long long>(now.frames),
                    static_cast<double>(now.frames - before.frames) / seconds,
                    static_cast<double>(now.bytes - before.bytes) / seconds / 1e6,
                    static_cast<long long>(stats.skipped));
      lines.emplace_back(text);
      before = now;
    }
    const std::string heading =
        lines.empty() ? ""
                      : std::to_string(lines.size()) + (lines.size() == 1 ? " viewer" : " viewers");
    console.status(heading, lines);
  }

 private:
  struct Sample {
    std::int64_t frames = 0;
    std::int64_t bytes = 0;
  };
  std::vector<Sample> last_;
};

}  // namespace

int main(int argc, char** argv) {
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

  const auto source = openSource(options, error);
  if (!source) {
    std::fprintf(stderr, "frame-server: %s\n", error.c_str());
    return 1;
  }
  if (!options.fpsGiven && source->nativeFps() > 0) {
    options.fps = source->nativeFps();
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

  const int listener = listenOn(options, error);
  if (listener < 0) {
    std::fprintf(stderr, "frame-server: cannot listen on %s:%d: %s\n", options.bind.c_str(),
                 options.port, error.c_str());
    return 1;
  }
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  char rate[32] = "as fast as taken";
  if (options.fps > 0) {
    std::snprintf(rate, sizeof rate, "%g frames/s", options.fps);
  }
  std::fprintf(stderr, "frame-server: listening on %s, source %s, %s, up to %d viewers\n",
               describe(bound).c_str(), options.source.c_str(), rate, options.maxViewers);

  Console console(!options.quiet);
  const int stop = eventfd(0, EFD_CLOEXEC);
  int status = 0;
  {
    FrameFeed feed(*source, options);
    std::vector<std::unique_ptr<Worker>> workers;
    workers.reserve(static_cast<std::size_t>(options.maxViewers));
    for (int i = 0; i < options.maxViewers; ++i) {
      workers.push_back(std::make_unique<Worker>(listener, stop, options, feed, console, frameLog));
    }
    // A finite source ends the server once every connection has had its end.
    Status report(workers.size());
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (feed.ended()) {
        bool busy = false;
        for (const auto& worker : workers) {
          busy = busy || worker->busy();
        }
        if (!busy) {
          break;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      const double seconds = std::chrono::duration<double>(now - last).count();
      if (seconds >= 1.0) {
        report.show(workers, seconds, console);
        last = now;
      }
    }
    console.status("", {});
    const std::uint64_t one = 1;
    if (write(stop, &one, sizeof one) != sizeof one) {
      std::perror("frame-server: eventfd");
    }
    workers.clear();  // joins them
    const std::string problem = feed.problem();
    if (!problem.empty()) {
      console.line(problem);
    }
    status = feed.failed() ? 1 : 0;
  }
  close(stop);
  close(listener);
  return status;
}
