#include "stream/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iostream>

namespace {

// FRAME_SERVER_ADDRESS is set at build time (CMake cache variable of the same name).
const char* const kServerAddress = FRAME_SERVER_ADDRESS;
const std::uint16_t kServerPort = 2769;

const unsigned char kStartRequest[2] = {0x31, 0x00};

}  // namespace

int openConnection() {
  int connection = socket(AF_INET, SOCK_STREAM, 0);
  if (connection < 0) {
    std::cerr << "socket() failed" << std::endl;
  }

  // The connect is made even without a socket: it fails on -1 and says so too.
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = inet_addr(kServerAddress);
  server.sin_port = htons(kServerPort);
  if (connect(connection, reinterpret_cast<sockaddr*>(&server), sizeof server) < 0) {
    std::cerr << "connect() failed!" << std::endl;
  }
  return connection;
}

void sendStartRequest(int connection) {
  // On a socket that never connected, Linux fails the send with EPIPE and would
  // raise SIGPIPE; the run must go on to the window whatever became of the link.
  send(connection, kStartRequest, sizeof kStartRequest, MSG_NOSIGNAL);
}

int receiveFrame(int connection, unsigned char* buffer, int frameSize) {
  // One wait-all receive takes a whole frame. It also comes back short when the
  // process is stopped and continued part-way through a frame, or a signal
  // interrupts it; the stream is still open then, so the rest of the frame is
  // received behind what came, or every later frame would be shown out of step.
  const auto wanted = static_cast<size_t>(frameSize);
  size_t placed = 0;
  for (;;) {
    const ssize_t received = recv(connection, buffer + placed, wanted - placed, MSG_WAITALL);
    if (received < 0) {
      if (errno == EINTR && placed > 0) {
        continue;
      }
      return -1;
    }
    placed += static_cast<size_t>(received);
    if (received == 0 || placed == wanted) {
      return static_cast<int>(placed);  // whole, or the server ended the stream
    }
  }
}

void closeConnection(int connection) {
  close(connection);
}
