// frame-server: blocks the signals that stop the server, then loads the
// server and runs it.
//
// The server's libraries (FFmpeg's and OpenCV's, a few hundred with theirs)
// take a good part of a second to load. Linked into this program, they would
// load before its first instruction, and a SIGTERM in that time (a service
// stopped right after its start) would end it with no line and status 143.
// Blocked here first, such a signal waits until the server's loop takes it
// and stops cleanly. This program itself needs nothing but the C library.
#include <dlfcn.h>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

  // Found through this program's run path: beside it in the build tree,
  // in ../lib/frame-server once installed.
  void* server = dlopen("libframe-server.so", RTLD_NOW | RTLD_LOCAL);
  if (server == nullptr) {
    std::fprintf(stderr, "frame-server: cannot load the server: %s\n", dlerror());
    return 1;
  }
  using Entry = int (*)(int, char**);
  auto* entry = reinterpret_cast<Entry>(dlsym(server, "frame_server_main"));
  if (entry == nullptr) {
    std::fprintf(stderr, "frame-server: %s holds no server: %s\n", "libframe-server.so", dlerror());
    return 1;
  }
  return entry(argc, argv);
}
