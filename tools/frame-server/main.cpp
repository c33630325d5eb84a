// frame-server: blocks the signals that stop the server, then runs the
// server in its place.
//
// The server's libraries (FFmpeg's and OpenCV's, a few hundred with theirs)
// take a good part of a second to load. Loaded before the server's first
// instruction, they would leave a SIGTERM in that time (a service stopped
// right after its start) to end it with no line and status 143. Blocked
// here, in a program that needs nothing but the C library, such a signal
// stays pending through the exec, with the same process, until the server's
// loop takes it and stops cleanly.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "stop_signals.h"

int main(int /*argc*/, char** argv) {
  const sigset_t signals = stopSignals();
  sigprocmask(SIG_BLOCK, &signals, nullptr);

  // Where this program is: installed, the server is in ../lib/frame-server;
  // in the build tree, in server/ beside it.
  char folder[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", folder, sizeof folder - 1);
  char* slash = length > 0 ? std::strrchr(folder, '/') : nullptr;
  if (slash != nullptr) {
    *slash = '\0';
  }
  char path[PATH_MAX + 64] = {};
  for (const char* where : {"/../lib/frame-server/frame-server", "/server/frame-server"}) {
    std::snprintf(path, sizeof path, "%s%s", folder, where);
    if (access(path, X_OK) == 0) {
      execv(path, argv);
      std::fprintf(stderr, "frame-server: cannot run the server %s: %s\n", path,
                   std::strerror(errno));
      return 1;
    }
  }
  std::fprintf(stderr,
               "frame-server: cannot find the server: no %s/../lib/frame-server/frame-server\n",
               folder);
  return 1;
}
