/*
 * Starts the frame server, directly or behind systemd-socket-activate, and finds the port it can
 * be reached on; the other functions play its client and read its log. connectTo hands its
 * descriptor to the caller, receiveAll leaves the one it is given open, and runClientScript closes
 * its own on success and failure alike. The log functions work on a copy of the standard error
 * text, so a test that waits for a line has to fetch the text anew for each look.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "support/peer.h"

ServerProcess::ServerProcess(std::vector<std::string> args, Status status,
                             const std::string& program, const std::string& input,
                             const std::function<void()>& inChild) {
  args.insert(args.begin(), {"--port", "0"});
  if (status == Status::kQuiet) {
    args.emplace_back("--quiet");
  }
  process_ = std::make_unique<Process>(
      program.empty() ? binaryPath("tools/frame-server/frame-server") : program, args,
      std::vector<std::string>{}, input, inChild);
  // port_ is read only after this line, because with port 0 the number is known once the server
  // has bound its socket; without the line it stays 0.
  if (process_->waitForErr("listening on ", std::chrono::seconds(30))) {
    port_ = listeningPort(*process_);
  }
}

std::unique_ptr<ServerProcess> ServerProcess::fromSystemd(std::vector<std::string> args,
                                                          const std::string& program) {
  // A port that was free a moment ago; systemd-socket-activate binds it.
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port is still 0 here, so bind lets the kernel choose a free port and getsockname tells
  // which one it was.
  if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(probe);
    return std::make_unique<ServerProcess>();  // port 0: it did not come to listen
  }
  const int port = ntohs(address.sin_port);
  // Released first, since systemd-socket-activate could not bind a port that this probe still
  // held.
  close(probe);
  // What stands before "--" is for systemd-socket-activate, what follows is the server's command
  // line; the caller's args come after --quiet and so reach the server.
  args.insert(
      args.begin(),
      {"-l", "127.0.0.1:" + std::to_string(port), "--",
       program.empty() ? binaryPath("tools/frame-server/frame-server") : program, "--quiet"});
  auto server = std::make_unique<ServerProcess>();
  server->process_ = std::make_unique<Process>("/usr/bin/systemd-socket-activate", args);
  // The capital L matters: this is the activator's own line. The server does not run before the
  // first connection, so listeningPort would find nothing, and the probe's number is used.
  if (server->process_->waitForErr("Listening on ", std::chrono::seconds(30))) {
    server->port_ = port;
  }
  return server;
}

std::string serverWithTestAids() {
  return binaryPath("tests/support/frame-server-with-test-aids");
}

int listeningPort(const Process& server) {
  const std::string err = server.err();
  const auto at = err.find("listening on ");
  return at == std::string::npos ? 0 : std::atoi(err.c_str() + err.find(':', at) + 1);
}

int connectTo(int port, const std::string& from) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    // Binding before the connect fixes the source address; the port in local is 0, so the kernel
    // still picks that.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

Received receiveAll(int fd, std::chrono::milliseconds idle) {
  Received got;
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    // The wait starts afresh after each chunk, so idle limits the silence and not the whole time:
    // a server that keeps sending keeps this loop going. On a timeout, end is still kStillOpen.
    if (poll(&wait, 1, static_cast<int>(idle.count())) != 1) {
      return got;
    }
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n == 0) {
      got.end = Received::End::kFin;
      return got;
    }
    if (n < 0) {
      // Just a reset is told apart; after another error, end stays kStillOpen, with the bytes that
      // came before it.
      got.end = errno == ECONNRESET ? Received::End::kReset : got.end;
      return got;
    }
    got.bytes.insert(got.bytes.end(), buffer.begin(), buffer.begin() + n);
  }
}

Received view(int port, const Bytes& request, std::chrono::milliseconds idle) {
  const int fd = connectTo(port);
  if (!request.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // whole test program.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  Received got = receiveAll(fd, idle);
  close(fd);
  return got;
}

std::size_t connectionLines(const std::string& err) {
  // A connection's line ends "..., N frames sent, M skipped, how it ended",
  // or, for a viewer dropped, "...dropped; N frames sent, M skipped".
  std::size_t count = 0;
  // The character after "skipped" differs between the two endings, so one line's ending cannot be
  // counted under both.
  for (const char* end : {" skipped, ", " skipped\n"}) {
    for (auto at = err.find(end); at != std::string::npos; at = err.find(end, at + 1)) {
      ++count;
    }
  }
  return count;
}

std::vector<long long> damagedInStatus(const std::string& err) {
  const std::string live = "source live, ";
  const std::string rate = " frames/s, ";
  std::vector<long long> counts;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(live);
    if (at == std::string::npos) {
      continue;
    }
    // Cut at the semicolon, so that a " damaged" later in the line is not taken for the source's.
    // From "source live, 29.0 frames/s, 3 damaged; ..." this keeps the part up to "damaged", and
    // the number after the rate, 3, is what gets counted.
    const std::string source = line.substr(at, line.find(';', at) - at);
    const auto count = source.find(rate);
    // A live line without a damaged count adds no entry, so the result can be shorter than the
    // number of status lines.
    if (count != std::string::npos && source.find(" damaged", count) != std::string::npos) {
      counts.push_back(std::atoll(source.c_str() + count + rate.size()));
    }
  }
  return counts;
}

int longestRetryWait(const std::string& err) {
  const std::string mark = "trying again in ";
  int longest = 0;
  for (auto at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1)) {
    // atoi stops at the space before the unit: "trying again in 8 s" gives 8.
    longest = std::max(longest, std::atoi(err.c_str() + at + mark.size()));
  }
  return longest;
}

namespace {

// One step of a client's script; empty, or what the server did otherwise.
std::string runClientStep(int fd, const std::vector<std::string>& words, std::mt19937& random) {
  // words must not be empty; runClientScript skips blank steps before it calls this.
  const std::string& verb = words.front();
  if (verb == "request") {
    send(fd, kStartRequest.data(), kStartRequest.size(), MSG_NOSIGNAL);
  } else if (verb == "send") {
    Bytes bytes;
    for (std::size_t i = 1; i < words.size(); ++i) {
      // Each word is read as hexadecimal, so "31" is the byte 0x31; the random ones come from the
      // caller's generator, and the same seed sends the same bytes again.
      bytes.push_back(words[i] == "??"
                          ? static_cast<unsigned char>(random())
                          : static_cast<unsigned char>(std::stoul(words[i], nullptr, 16)));
    }
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } else if (verb == "take") {
    const std::string& count = words.at(1);
    const std::size_t dots = count.find("..");
    std::uint64_t want = scriptBytes(count.substr(0, dots));
    if (dots != std::string::npos) {
      const std::uint64_t most = scriptBytes(count.substr(dots + 2));
      // Both ends are included: for 10..20 the remainder is taken by 11, which adds 0 to 10. The
      // counts are unsigned, so A must not be greater than B.
      want += random() % (most - want + 1);
    }
    Bytes buffer(want);
    // MSG_WAITALL gathers the full count across several segments, so a short result means that the
    // connection ended or failed first. A count of 0 passes without a read.
    const ssize_t got = want == 0 ? 0 : recv(fd, buffer.data(), buffer.size(), MSG_WAITALL);
    if (got != static_cast<ssize_t>(want)) {
      return "took " + std::to_string(got) + " of " + std::to_string(want) + " bytes";
    }
  } else if (verb == "await-end") {
    // Without fin, a reset or ten seconds of silence passes this step too.
    const Received got = receiveAll(fd, std::chrono::seconds(10));
    const bool fin = std::find(words.begin(), words.end(), "fin") != words.end();
    const bool empty = std::find(words.begin(), words.end(), "empty") != words.end();
    if (fin && got.end != Received::End::kFin) {
      return "the connection did not end with a FIN";
    }
    if (empty && !got.bytes.empty()) {
      return "the server sent " + std::to_string(got.bytes.size()) + " bytes";
    }
  } else if (verb == "abort") {
    // Lingering for zero seconds makes close drop the connection with an RST. Nothing is sent yet:
    // the close in runClientScript does that, so this belongs at the end of a script.
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else {
    return "no such step: " + verb;
  }
  return {};
}

}  // namespace

std::string runClientScript(int fd, const std::string& script, std::mt19937& random) {
  std::istringstream steps(script);
  for (std::string step; std::getline(steps, step, ';');) {
    std::istringstream line(step);
    std::vector<std::string> words;
    for (std::string word; line >> word;) {
      words.push_back(word);
    }
    if (words.empty()) {
      continue;
    }
    const std::string failed = runClientStep(fd, words, random);
    // The first step that fails ends the script, and its text is quoted in the answer; the steps
    // after it are not run.
    if (!failed.empty()) {
      close(fd);
      return "'" + step + "': " + failed;
    }
  }
  close(fd);
  return {};
}
