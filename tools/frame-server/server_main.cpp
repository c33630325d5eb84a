// frame-server: the other end of the video client. One source streamed to
// several viewers at once, each at its own pace. The frame-server program
// (main.cpp) blocks the stop signals and starts this one in its place; it
// can also be run as it is, under a debugger say.
#include <cstdio>
#include <string>

#include "options.h"
#include "server.h"
#include "sources/open.h"

int main(int argc, char** argv) {
  Options options;
  Problem problem;
  switch (parseOptions(argc, argv, options, problem)) {
    case Parsed::kHelp:
      std::fputs(usage().c_str(), stdout);
      return 0;
    case Parsed::kError:
      break;
    case Parsed::kRun:
      problem = sourceProblem(options);
      break;
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "frame-server: %s (see frame-server --help)\n", problem.c_str());
    return 2;
  }
  Server server(std::move(options));
  if (!server.start()) {
    return 1;
  }
  return server.run();
}
