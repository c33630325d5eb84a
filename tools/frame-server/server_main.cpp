// frame-server: the other end of the video client. One source streamed to
// several viewers at once, each at its own pace. The frame-server program
// (main.cpp) blocks the stop signals and starts this one in its place; it
// can also be run as it is, under a debugger say.
#include <utility>

#include "options.h"
#include "serve/stream_shape.h"
#include "server.h"

int main(int argc, char** argv) {
  Options options;
  Problem problem;
  const Parsed parsed = parseOptions(argc, argv, options, problem);
  const StreamShape wholeFrames;
  return runServer(parsed, std::move(options), problem, usage(), wholeFrames);
}
