// The real frame-server on a port of its own choosing, and the test's side of
// a connection to it: connect, send a request, take what comes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/process.h"

class ServerProcess {
 public:
  // Whether the server writes its status lines, or only its log (--quiet).
  enum class Status { kQuiet, kShown };

  ServerProcess() = default;
  // program, if given, is another build's frame-server, or the one with the
  // test aids; input is its standard input; inChild, if given, runs in the
  // child before the server starts (to give it a pipe as standard input, say).
  explicit ServerProcess(std::vector<std::string> args, Status status = Status::kQuiet,
                         const std::string& program = {}, const std::string& input = "/dev/null",
                         const std::function<void()>& inChild = {});
  int port() const { return port_; }  // 0 if it did not come to listen
  Process& process() { return *process_; }

  // The same, with its listening socket given as systemd gives one
  // (systemd-socket-activate on a free loopback port): the server starts at
  // the first connection.
  static std::unique_ptr<ServerProcess> fromSystemd(std::vector<std::string> args,
                                                    const std::string& program = {});

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// The frame server that the tests build with the test aids (support/test_aids.h)
// on its command line, as a program for ServerProcess or Process.
std::string serverWithTestAids();

// The port in the frame server's "listening on ADDRESS:PORT" line, 0 if none.
int listeningPort(const Process& server);

using Bytes = std::vector<unsigned char>;
const Bytes kStartRequest{0x31, 0x00};

// A loopback connection to port, or -1; from, if given, is the address it
// comes from (another of the loopback's, as 127.0.0.2).
int connectTo(int port, const std::string& from = "");

struct Received {
  Bytes bytes;
  enum class End { kFin, kReset, kStillOpen } end = End::kStillOpen;
};

// Reads until the server ends the connection, or nothing has come for idle.
Received receiveAll(int fd, std::chrono::milliseconds idle);

// How many connections the server's standard error says have ended.
std::size_t connectionLines(const std::string& err);

// The damaged pictures that each of the status lines in err counted, as in
// "source live, 29.0 frames/s, 3 damaged; ...", in the order they came.
std::vector<long long> damagedInStatus(const std::string& err);

// The longest wait in err's "trying again in N s" lines, 0 if none.
int longestRetryWait(const std::string& err);

// A client of the frame server that behaves as a script of steps says, so
// that a new kind of misbehaviour is a line of data:
//
//   request               the start request, 31 00
//   send HEX...           these bytes; ?? is a random one
//   take N | take A..B    reads N bytes, or a random count from A to B (counts
//                         as in LoopbackPeer's scripts: 1555200, 1.5f, 270r)
//   await-end [fin] [empty]  reads until the server ends the connection:
//                         with fin, by a FIN; with empty, having sent nothing
//   abort                 the close that follows is an RST
//
// Steps are separated by ';'; the connection is closed after the last.
// Returns an empty string, or where the server went against the script.
std::string runClientScript(int fd, const std::string& script, std::mt19937& random);

// Connects, sends request (if any), takes it all and closes.
Received view(int port, const Bytes& request = kStartRequest,
              std::chrono::milliseconds idle = std::chrono::seconds(10));
