// frame-server: the other end of the video client, for demos and tests. Streams
// raw frames to one viewer at a time, the next one after the last has gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "options.h"
#include "session.h"
#include "source.h"
#include "wire.h"

namespace {

int listenOn(const Options& options, std::string& error) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
      listen(listener, 16) != 0) {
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
  std::fprintf(stderr, "frame-server: listening on %s, source %s, %s\n", describe(bound).c_str(),
               options.source.c_str(), rate);

  cv::Mat frame(wire::kRows, wire::kColumns, CV_8UC3, cv::Scalar::all(0));
  for (;;) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const int connection =
        accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno != EINTR && errno != ECONNABORTED) {
        std::fprintf(stderr, "frame-server: accept failed: %s\n", std::strerror(errno));
        usleep(100 * 1000);  // out of descriptors or memory: let it pass, do not spin
      }
      continue;
    }
    const std::string client = describe(peer);
    const SessionOutcome outcome =
        serveClient(connection, options, *source, frame, client, frameLog);
    std::fprintf(stderr, "frame-server: %s: %s, %lld frames sent, %s\n", client.c_str(),
                 outcome.request.c_str(), static_cast<long long>(outcome.framesSent),
                 outcome.ending.c_str());
    const std::string problem = source->problem();
    if (!problem.empty()) {
      std::fprintf(stderr, "frame-server: %s\n", problem.c_str());
    }
    if (outcome.sourceEnded) {
      close(listener);
      return outcome.sourceFailed ? 1 : 0;
    }
  }
}
