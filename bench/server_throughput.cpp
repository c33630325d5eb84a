/*
 * Starts a sender, connects to it over loopback, throws the received bytes away and divides their
 * number by the time that really passed. For one reader, the frame server and a forked send loop
 * go through the same discardingReader, so the two figures differ by the sender alone. For several
 * readers, fanOut gives each connection a thread and also spreads the server's CPU time over the
 * frames received. The public functions repeat these runs and gather the figures.
 */
#include "server_throughput.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <thread>

#include "measure.h"
#include "support/server_process.h"
#include "wire.h"

namespace {

// Binds to port 0, so that the kernel picks a free port, which getsockname then reads back for the
// caller. Returns -1 with the socket closed, and port untouched, where bind or listen fails.
int listenLoopback(std::uint16_t& port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      listen(listener, 1) != 0) {
    close(listener);
    return -1;
  }
  socklen_t length = sizeof where;
  getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length);
  port = ntohs(where.sin_port);
  return listener;
}

// Reads and drops what comes on fd for secondsLong; the bytes read.
std::uint64_t drain(int fd, std::vector<unsigned char>& buffer, double secondsLong) {
  std::uint64_t total = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(secondsLong);
  while (Clock::now() < end) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      break;
    }
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

// Megabytes a second from one loopback sender, after warm-up.
double discardingReader(std::uint16_t port, double warmup, double measure) {
  const int fd = connectTo(port);
  if (fd < 0) {
    return 0;
  }
  std::vector<unsigned char> buffer(1 << 20);
  drain(fd, buffer, warmup);
  // The time is read from the clock and not taken from measure, because drain looks at the clock
  // only between reads and also returns early when the sender closes.
  const auto start = Clock::now();
  const std::uint64_t bytes = drain(fd, buffer, measure);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  return static_cast<double>(bytes) / elapsed / 1e6;
}

// The wait's result is not looked at here; callers find out whether the server came up by testing
// listeningPort for a value above 0.
std::unique_ptr<Process> startServer(const Settings& settings, std::vector<std::string> extra) {
  std::vector<std::string> args{"--port", "0", "--fps", "0", "--no-request", "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto server =
      std::make_unique<Process>(settings.binaries + "/tools/frame-server/frame-server", args);
  server->waitForErr("listening on", std::chrono::seconds(30));
  return server;
}

double serverThroughput(const Settings& settings, double seconds) {
  auto server = startServer(settings, {});
  const int port = listeningPort(*server);
  const double megabytes =
      port > 0 ? discardingReader(static_cast<std::uint16_t>(port), 1, seconds) : 0;
  stop(*server);
  return megabytes;
}

double bareThroughput(double seconds) {
  std::uint16_t port = 0;
  const int listener = listenLoopback(port);
  if (listener < 0) {
    return 0;
  }
  // The listener is open before the fork, so the parent may connect before the child reaches
  // accept: the connection waits in the listen queue.
  const pid_t bare = fork();
  if (bare == 0) {
    // A bare send loop of one static frame: the most a sender can do here.
    std::signal(SIGPIPE, SIG_IGN);
    const int connection = accept(listener, nullptr, nullptr);
    const std::vector<unsigned char> frame(wire::kFrameBytes, 0x5A);
    for (;;) {
      std::size_t done = 0;
      while (done < frame.size()) {
        const ssize_t n = send(connection, frame.data() + done, frame.size() - done, 0);
        // With SIGPIPE ignored, a reader that closes shows up here as a failed send. _exit leaves
        // without running the exit handlers copied from the parent.
        if (n <= 0) {
          _exit(0);
        }
        done += static_cast<std::size_t>(n);
      }
    }
  }
  close(listener);
  const double megabytes = discardingReader(port, 1, seconds);
  // The closed connection already ends the send loop; the signal is for a child still waiting in
  // accept, and waitpid reaps it either way.
  kill(bare, SIGTERM);
  waitpid(bare, nullptr, 0);
  return megabytes;
}

FanOut fanOut(const Settings& settings, int readers, double seconds) {
  FanOut result;
  result.readers = readers;
  auto server = startServer(settings, {"--max-viewers", std::to_string(readers)});
  const int port = listeningPort(*server);
  if (port <= 0) {
    return result;
  }
  const auto count = static_cast<std::size_t>(readers);
  std::vector<int> fds;
  fds.reserve(count);
  for (int i = 0; i < readers; ++i) {
    fds.push_back(connectTo(port));
  }
  // All readers warm up together, then all measure over the same window.
  std::vector<std::uint64_t> bytes(count);
  std::atomic<int> warm{0};
  double cpu0 = 0;
  Clock::time_point start;
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&, i] {
      std::vector<unsigned char> buffer(1 << 20);
      drain(fds[static_cast<std::size_t>(i)], buffer, 1);
      // The last reader to warm up takes the starting CPU time and clock for the whole group. The
      // main thread reads both only after the joins.
      if (++warm == readers) {
        cpu0 = cpuSeconds(server->pid());
        start = Clock::now();
      }
      // Readers that are ready early keep reading in slices of 1 ms, uncounted, so that their
      // sockets do not fill up while they wait.
      while (warm < readers) {
        drain(fds[static_cast<std::size_t>(i)], buffer, 0.001);
      }
      bytes[static_cast<std::size_t>(i)] = drain(fds[static_cast<std::size_t>(i)], buffer, seconds);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double cpu = cpuSeconds(server->pid()) - cpu0;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::uint64_t all = 0;
  for (const std::uint64_t b : bytes) {
    result.perReader.push_back(static_cast<double>(b) / elapsed / 1e6);
    all += b;
  }
  result.total = static_cast<double>(all) / elapsed / 1e6;
  // Frames are counted from the bytes of all readers together: 2 s of CPU over 4000 frames is 0.5
  // ms a frame.
  const double frames = static_cast<double>(all) / static_cast<double>(wire::kFrameBytes);
  result.serverMsPerFrame = frames > 0 ? cpu * 1000 / frames : 0;
  for (const int fd : fds) {
    close(fd);
  }
  stop(*server);
  return result;
}

}  // namespace

Throughput measureThroughput(const Settings& settings) {
  std::vector<double> server;
  std::vector<double> bare;
  // A quarter of the measuring time, but at least 1 s: 10 s gives runs of 2.5 s, and 2 s gives
  // runs of 1 s.
  const double each = std::max(1.0, settings.measure / 4);
  for (int round = 0; round < 3; ++round) {
    server.push_back(serverThroughput(settings, each));
    bare.push_back(bareThroughput(each));
  }
  return {percentile(server, 0.5), percentile(bare, 0.5)};
}

std::vector<FanOut> measureFanOut(const Settings& settings, const std::vector<int>& counts) {
  std::vector<FanOut> results;
  results.reserve(counts.size());
  const double each = std::max(1.0, settings.measure / 4);
  for (const int readers : counts) {
    results.push_back(fanOut(settings, readers, each));
  }
  return results;
}
