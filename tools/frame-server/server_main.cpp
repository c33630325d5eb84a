// frame-server: the other end of the video client. One source streamed to
// several viewers at once, each at its own pace. The frame-server program
// (main.cpp) blocks the stop signals and starts this one in its place; it
// can also be run as it is, under a debugger say.
#include <opencv2/core.hpp>

#include <cstdio>
#include <string>

#include "console.h"
#include "options.h"
#include "server.h"
#include "service.h"
#include "sources/open.h"

int main(int argc, char** argv) {
  // The server's work is on threads of its own (a live source's reader and
  // the stage that scales its pictures, each viewer's sender): OpenCV's pool
  // would wake threads of its for each small resize, for more CPU a frame
  // and no frame sooner.
  cv::setNumThreads(0);
  Options options;
  Problem problem;
  const Parsed parsed = parseOptions(argc, argv, options, problem);
  if (parsed == Parsed::kHelp) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (parsed == Parsed::kRun && !readSourceFile(options, problem)) {
    sayAtStart(problem, Event::kError);
    return 1;
  }
  if (parsed == Parsed::kRun) {
    problem = sourceProblem(options);
    warnOfWhatChangesNothing(options, service::listening());
  }
  if (!problem.empty()) {
    sayAtStart(problem + " (see frame-server --help)", Event::kError);
    return 2;
  }
  Server server(std::move(options));
  if (!server.start()) {
    return 1;
  }
  return server.run();
}
