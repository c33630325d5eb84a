// The viewer under valgrind's memcheck for 200 frames: no invalid read or
// write, and no leak that is definitely ours.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/process.h"
#include "support/server_process.h"
#include "support/x_display.h"

namespace {

using std::chrono::seconds;

TEST(Memcheck, ClientForTwoHundredFrames) {
#ifdef VC_SANITIZED
  GTEST_SKIP() << "valgrind cannot run a binary built with the sanitizers";
#endif
  if (access("/usr/bin/valgrind", X_OK) != 0) {
    GTEST_SKIP() << "valgrind is not installed";
  }
  // The viewer asks for the stream before it sets up its window, which under
  // valgrind can take longer than the default send timeout on a loaded machine.
  Process server(serverWithTestAids(),
                 {"--frames", "200", "--fps", "0", "--quiet", "--send-timeout", "600"});
  ASSERT_TRUE(server.waitForErr("listening on", seconds(30))) << server.err();

  XDisplay display;
  const std::string runtime = temporaryFolder("runtime");
  const std::string log = temporaryFile("memcheck");
  Process client("/usr/bin/valgrind",
                 {"--tool=memcheck", "--leak-check=full", "--errors-for-leak-kinds=definite",
                  "--error-exitcode=99", "--num-callers=30", "--child-silent-after-fork=yes",
                  "--suppressions=" + std::string(VC_SOURCE_DIR) + "/tests/valgrind.supp",
                  "--log-file=" + log, binaryPath("video-client")},
                 {display.environment(), "XDG_RUNTIME_DIR=" + runtime});
  const auto window = display.waitForWindow("CV Video Client", seconds(300));
  ASSERT_TRUE(window.has_value()) << readFile(log);
  ASSERT_TRUE(server.waitForErr("200 frames sent", seconds(600))) << server.err();

  display.pressKey(*window);
  const auto status = client.waitForExit(seconds(600));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n"
                                                               << readFile(log);
  EXPECT_NE(readFile(log).find("ERROR SUMMARY: 0 errors"), std::string::npos) << readFile(log);
  unlink(log.c_str());
  rmdir(runtime.c_str());
}

}  // namespace
