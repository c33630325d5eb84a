/*
 * Reads the frame server's metrics as a client would and breaks them into values that a test can
 * compare. The port comes from the server's log; scrape() asks it over a plain socket and strips
 * the headers, and samplesOf() turns the body into a map that valueOf() searches. The same text
 * can go to promtool. Failures come back as empty text, 0 or -1 rather than as exceptions from
 * these functions.
 */
#include "support/metrics_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/server_process.h"

namespace {

// The longest an answer may take to come, whatever the machine's load.
constexpr int kAnswerWithinMs = 30000;

}  // namespace

int metricsPort(const Process& server) {
  const std::string err = server.err();
  const std::string mark = "metrics on http://";
  const auto at = err.find(mark);
  if (at == std::string::npos) {
    return 0;
  }
  const auto colon = err.find(':', at + mark.size());
  return colon == std::string::npos ? 0 : std::atoi(err.c_str() + colon + 1);
}

std::string askEndpoint(int port, const std::string& request) {
  const int fd = connectTo(port);
  if (fd < 0) {
    return {};
  }
  std::string answer;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    for (;;) {
      pollfd wait{fd, POLLIN, 0};
      // The limit is for each wait, not the whole answer; when it runs out, what has come so far
      // is returned.
      if (poll(&wait, 1, kAnswerWithinMs) <= 0) {
        break;
      }
      char buffer[65536];
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        break;
      }
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  return answer;
}

std::string scrape(int port) {
  const std::string answer = askEndpoint(port, "GET /metrics HTTP/1.1\r\nHost: test\r\n\r\n");
  const auto body = answer.find("\r\n\r\n");
  // rfind from position 0 can match only at the very start, so this tests the status line.
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || body == std::string::npos) {
    return {};
  }
  return answer.substr(body + 4);
}

Samples samplesOf(const std::string& text) {
  Samples samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // The last space, because label values may hold spaces themselves.
    const auto space = line.rfind(' ');
    if (space != std::string::npos) {
      samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
  }
  return samples;
}

double valueOf(const Samples& samples, const std::string& series) {
  const auto found = samples.find(series);
  return found == samples.end() ? -1 : found->second;
}

std::string promtoolProblems(const std::string& text) {
#ifdef VC_PROMTOOL
  const std::string promtool = VC_PROMTOOL;
#else
  const std::string promtool = "promtool";
#endif
  const std::string input = temporaryFile("metrics", ".prom");
  // The unnamed stream closes at the end of this statement, so the text is on file before promtool
  // starts.
  std::ofstream(input) << text;
  Process check(promtool, {"check", "metrics"}, {}, input);
  const auto status = check.waitForExit(std::chrono::seconds(60));
  unlink(input.c_str());
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return "promtool (" + promtool + ") says: " + check.out() + check.err();
  }
  // It lints on standard output, and exits 0 even then for some warnings.
  return check.out() + check.err();
}
