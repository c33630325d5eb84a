// A loopback TCP peer for the viewer, steered by a script of steps, so that a
// new fault case is a line of data:
//
//   send N [in PIECE] [pause MS]   the next N bytes of the noise stream
//   drain                          wait until the viewer has taken all sent bytes
//   interrupt                      the test's own action (a signal to the viewer)
//   close                          end the stream (FIN)
//   reset                          abort the connection (RST)
//
// Steps are separated by ';'. N may be written as 1.5f (frames) or 270r (rows).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

class LoopbackPeer {
 public:
  // Listens on address:port; port 0 picks a free one.
  LoopbackPeer(const std::string& address, std::uint16_t port);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t port() const { return port_; }

  bool accept(std::chrono::milliseconds limit);

  // Reads what the viewer sends until it has sent count bytes or limit passed.
  std::vector<unsigned char> read(std::size_t count, std::chrono::milliseconds limit);

  // Runs the script; interrupt is called for each interrupt step. Returns an
  // empty string, or what went wrong.
  std::string run(const std::string& script, std::uint64_t seed,
                  const std::function<void()>& interrupt = {});

  std::uint64_t sent() const { return sent_; }

  // How the viewer ended the connection: the bytes it still sent, and whether
  // the end was a FIN (all it was sent had been read) or an RST.
  enum class End { kFin, kReset, kNone };
  End waitForEnd(std::chrono::milliseconds limit, std::vector<unsigned char>* extra = nullptr);

  // True once the viewer's socket has taken every byte sent so far.
  bool drained(std::chrono::milliseconds limit);

 private:
  // A script's "send COUNT [in PIECE] [pause MS]", the rest of its words in
  // words; empty, or what went wrong.
  std::string sendStep(std::istringstream& words, const std::string& step, std::uint64_t seed);

  int listener_ = -1;
  int connection_ = -1;
  std::uint16_t port_ = 0;
  std::uint64_t sent_ = 0;
};

// A count of bytes in a script: "1555200", "1.5f" (frames) or "270r" (rows).
std::uint64_t scriptBytes(const std::string& word);

// The address the viewer is built to connect to.
std::string serverAddress();
constexpr std::uint16_t kServerPort = 2769;
