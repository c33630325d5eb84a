/*
 * Plays the far end of the viewer's TCP connection from a short text script. The constructor
 * listens, accept() takes the one connection that the other methods work on, and run() splits a
 * script at ';' and carries out its steps in order. The count in sent_ carries over from step to
 * step, so that separate sends make up one continuous noise stream. A drain compares what the
 * kernel holds on both ends of the connection, which works only while both are in the same network
 * namespace. waitForEnd() then tells how the other side hung up.
 */
#include "support/peer.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/frames.h"
#include "support/process.h"

// The number is parsed up to its suffix: "1.5f" gives 1.5, then one and a half times kFrameBytes.
// Fractions of a byte are cut off. An empty word makes std::stod throw before back() is reached,
// so a "send" without a count ends in an exception, not in an error text.
std::uint64_t scriptBytes(const std::string& word) {
  const double number = std::stod(word);
  switch (word.back()) {
    case 'f':
      return static_cast<std::uint64_t>(number * kFrameBytes);
    case 'r':
      return static_cast<std::uint64_t>(number * kRowBytes);
    default:
      return static_cast<std::uint64_t>(number);
  }
}

namespace {

// Bytes that the other end of connection has in its receive queue, unread, as
// /proc/net/tcp has it; -1 when its entry is not found.
long unreadByPeerOf(int connection) {
  // The entry wanted is the other end's, so the two addresses are swapped: its local address is
  // our peer, its remote address is ourselves.
  sockaddr_in mine{};
  sockaddr_in theirs{};
  socklen_t length = sizeof mine;
  getsockname(connection, reinterpret_cast<sockaddr*>(&mine), &length);
  length = sizeof theirs;
  getpeername(connection, reinterpret_cast<sockaddr*>(&theirs), &length);
  char local[32];
  char remote[32];
  std::snprintf(local, sizeof local, "%08X:%04X", theirs.sin_addr.s_addr, ntohs(theirs.sin_port));
  std::snprintf(remote, sizeof remote, "%08X:%04X", mine.sin_addr.s_addr, ntohs(mine.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string localField;
    std::string remoteField;
    std::string state;
    std::string queues;
    fields >> slot >> localField >> remoteField >> state >> queues;
    if (localField == local && remoteField == remote) {
      // The fifth field is "tx_queue:rx_queue" in hex; the part behind the colon is what has
      // arrived and waits to be read.
      return std::strtol(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
    }
  }
  return -1;
}

}  // namespace

std::string serverAddress() {
  return VC_SERVER_ADDRESS;
}

LoopbackPeer::LoopbackPeer(const std::string& address, std::uint16_t port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Lets a new test bind the port while connections of an earlier one are still in TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      listen(listener_, 4) != 0) {
    // Taken before close(), which may change errno. The listener is closed here because the
    // destructor does not run for a constructor that throws.
    const std::string why = std::strerror(errno);
    close(listener_);
    throw std::runtime_error("the test peer cannot listen on " + address + ":" +
                             std::to_string(port) + ": " + why +
                             " (is a frame server running there?)");
  }
  // With port 0 the kernel has picked the port, so the real one is asked back for port().
  socklen_t length = sizeof where;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length);
  port_ = ntohs(where.sin_port);
}

LoopbackPeer::~LoopbackPeer() {
  if (connection_ >= 0) {
    close(connection_);
  }
  close(listener_);
}

bool LoopbackPeer::accept(std::chrono::milliseconds limit) {
  pollfd wait{listener_, POLLIN, 0};
  if (poll(&wait, 1, static_cast<int>(limit.count())) != 1) {
    return false;
  }
  connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return connection_ >= 0;
}

// The limit covers the whole read, not each recv. On a timeout, an end or an error the bytes so
// far are returned, so the caller has to check the size.
std::vector<unsigned char> LoopbackPeer::read(std::size_t count, std::chrono::milliseconds limit) {
  std::vector<unsigned char> got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd wait{connection_, POLLIN, 0};
    if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) != 1) {
      break;
    }
    unsigned char buffer[256];
    // Never asks for more than is still missing; bytes beyond count stay in the socket for a later
    // read() or for waitForEnd().
    const ssize_t n = recv(connection_, buffer, std::min(sizeof buffer, count - got.size()), 0);
    if (n <= 0) {
      break;
    }
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

// Bytes move from our send queue to the viewer's receive queue, so they are looked for in that
// order; the other way round, bytes that moved between the two looks could be missed. A missing
// table entry gives -1 and counts as not drained.
bool LoopbackPeer::drained(std::chrono::milliseconds limit) {
  return pollUntil(
      [this] {
        int unsent = 0;
        ioctl(connection_, SIOCOUTQ, &unsent);
        return unsent == 0 && unreadByPeerOf(connection_) == 0;
      },
      limit);
}

std::string LoopbackPeer::sendStep(std::istringstream& words, const std::string& step,
                                   std::uint64_t seed) {
  std::string word;
  words >> word;
  std::uint64_t count = scriptBytes(word);
  // Without "in", the whole count goes out as one piece.
  std::uint64_t piece = count;
  long pauseMs = 0;
  while (words >> word) {
    std::string value;
    words >> value;
    if (word == "in") {
      // At least one byte, since a piece of 0 would never bring count down and the loop below
      // would not end.
      piece = std::max<std::uint64_t>(1, scriptBytes(value));
    } else if (word == "pause") {
      pauseMs = std::stol(value);
    } else {
      return "unknown word '" + word + "' in step '" + step + "'";
    }
  }
  // For example "send 1000 in 300 pause 5" sends 300, 300, 300 and 100 bytes and sleeps 5 ms after
  // each piece, the last included.
  while (count > 0) {
    const std::uint64_t now = std::min(piece, count);
    const std::vector<unsigned char> bytes = noiseBytes(seed, sent_, now);
    std::size_t done = 0;
    while (done < bytes.size()) {
      // send() may take only part of the piece, so it is repeated from done. MSG_NOSIGNAL turns a
      // connection closed by the viewer into an error returned here, where SIGPIPE would end the
      // test program.
      const ssize_t n = ::send(connection_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        return "send failed in step '" + step + "': " + std::strerror(errno);
      }
      done += static_cast<std::size_t>(n);
    }
    sent_ += now;
    count -= now;
    if (pauseMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
  }
  return {};
}

// Stops at the first step that fails; the steps before it have already taken effect.
std::string LoopbackPeer::run(const std::string& script, std::uint64_t seed,
                              const std::function<void()>& interrupt) {
  std::istringstream steps(script);
  std::string step;
  while (std::getline(steps, step, ';')) {
    std::istringstream words(step);
    std::string verb;
    words >> verb;
    // An empty step, as after a trailing ';', is skipped.
    if (verb.empty()) {
      continue;
    }
    if (verb == "send") {
      std::string failed = sendStep(words, step, seed);
      if (!failed.empty()) {
        return failed;
      }
    } else if (verb == "drain") {
      if (!drained(std::chrono::seconds(30))) {
        return "the viewer did not take the bytes sent before '" + step + "'";
      }
    } else if (verb == "interrupt") {
      if (!interrupt) {
        return "the script interrupts, but the test gave no interrupt";
      }
      interrupt();
    } else if (verb == "close") {
      close(connection_);
      // Keeps the destructor from closing the same number again, which might by then belong to
      // another file.
      connection_ = -1;
    } else if (verb == "reset") {
      // Lingering switched on with a time of 0 makes close() drop unsent data and send an RST in
      // place of a FIN.
      const linger abort{1, 0};
      setsockopt(connection_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      close(connection_);
      connection_ = -1;
    } else {
      return "unknown step '" + step + "'";
    }
  }
  return {};
}

// Reads on until the end shows, because a FIN comes only after the bytes still queued before it;
// they are read even when extra is null. kNone stands for a timeout as well as for an error other
// than a reset.
LoopbackPeer::End LoopbackPeer::waitForEnd(std::chrono::milliseconds limit,
                                           std::vector<unsigned char>* extra) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd wait{connection_, POLLIN, 0};
    if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) != 1) {
      return End::kNone;
    }
    unsigned char buffer[256];
    const ssize_t n = recv(connection_, buffer, sizeof buffer, 0);
    if (n == 0) {
      return End::kFin;
    }
    if (n < 0) {
      return errno == ECONNRESET ? End::kReset : End::kNone;
    }
    if (extra != nullptr) {
      extra->insert(extra->end(), buffer, buffer + n);
    }
  }
}
