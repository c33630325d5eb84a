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
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

  // Where this program is: installed, the server is in ../lib/frame-server;
  // in the build tree, beside it. By path, not by a run path, which a
  // dlopen that the sanitizers' runtime stands in for would not search.
  char folder[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", folder, sizeof folder - 1);
  char* slash = length > 0 ? std::strrchr(folder, '/') : nullptr;
  if (slash != nullptr) {
    *slash = '\0';
  }
  void* server = nullptr;
  char path[PATH_MAX + 64] = {};
  const char* const places[] = {"/../lib/frame-server/libframe-server.so", "/libframe-server.so"};
  for (const char* where : places) {
    std::snprintf(path, sizeof path, "%s%s", folder, where);
    if (access(path, F_OK) == 0) {
      server = dlopen(path, RTLD_NOW | RTLD_LOCAL);
      if (server == nullptr) {
        std::fprintf(stderr, "frame-server: cannot load the server: %s\n", dlerror());
        return 1;
      }
      break;
    }
  }
  if (server == nullptr) {
    std::fprintf(stderr,
                 "frame-server: cannot find the server: no %s/../lib/frame-server/"
                 "libframe-server.so\n",
                 folder);
    return 1;
  }
  using Entry = int (*)(int, char**);
  auto* entry = reinterpret_cast<Entry>(dlsym(server, "frame_server_main"));
  if (entry == nullptr) {
    std::fprintf(stderr, "frame-server: libframe-server.so holds no server: %s\n", dlerror());
    return 1;
  }
  return entry(argc, argv);
}
