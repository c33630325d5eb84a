// What the tests of the real viewer on a private X display share: the display,
// the viewer and the frame server as child processes, and the viewer's window.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop.h"
#include "support/frames.h"
#include "support/peer.h"
#include "support/process.h"
#include "support/x_display.h"

// The frame server where the viewer is built to connect; the test pattern at a
// rate that a test can follow unless told otherwise.
inline std::unique_ptr<Process> startFrameServer(std::vector<std::string> args = {"--fps", "25"}) {
  args.insert(args.end(), {"--quiet", "--bind", serverAddress()});
  auto server = std::make_unique<Process>(binaryPath("tools/frame-server/frame-server"), args);
  EXPECT_TRUE(server->waitForErr("listening on", std::chrono::seconds(30))) << server->err();
  return server;
}

// The viewer has ended with status 0 within a generous limit.
inline void expectExitZero(Process& client) {
  const auto status = client.waitForExit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "the client did not end on the key";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

class ViewerTest : public testing::Test {
 protected:
  // Qt writes a line of its own to standard error without a runtime folder.
  explicit ViewerTest(DisplaySettings settings = {})
      : display_(settings), runtime_(temporaryFolder("runtime")) {}
  ~ViewerTest() override { rmdir(runtime_.c_str()); }

  std::unique_ptr<Process> startClient(const std::vector<std::string>& args = {}) {
    return std::make_unique<Process>(
        binaryPath("video-client"), args,
        std::vector<std::string>{display_.environment(), "XDG_RUNTIME_DIR=" + runtime_});
  }

  std::unique_ptr<Process> startServer(std::vector<std::string> args = {"--fps", "25"}) {
    return startFrameServer(std::move(args));
  }

  unsigned long window() {
    const auto found = display_.waitForWindow(kWindowTitle, std::chrono::seconds(30));
    EXPECT_TRUE(found.has_value()) << "no window titled " << kWindowTitle;
    return found.value_or(0);
  }

  // A mapped window with the title other than known, once there is one.
  std::optional<unsigned long> waitForWindowOtherThan(unsigned long known) {
    std::optional<unsigned long> other;
    pollUntil(
        [&] {
          for (const unsigned long candidate : display_.windows(kWindowTitle)) {
            if (candidate != known) {
              other = candidate;
            }
          }
          return other.has_value();
        },
        std::chrono::seconds(30));
    return other;
  }

  XDisplay display_;
  std::string runtime_;
};
