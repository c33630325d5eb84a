// The real video-client on a private Xvfb, showing a live RTSP stream that
// the frame server takes from a camera of the test's own, and a key ends it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "support/live_sender.h"
#include "support/process.h"
#include "viewer_fixture.h"

namespace {

using std::chrono::seconds;

class LiveOnTheDesktop : public ViewerTest {
 protected:
  // The camera's frame number on show in the window.
  std::optional<unsigned> frameNumber(unsigned long window) {
    const auto capture = display_.capture(window);
    return capture ? patternNumber(*capture) : std::nullopt;
  }
};

TEST_F(LiveOnTheDesktop, AnRtspCameraShowsLiveAndAKeyEndsTheRun) {
  LiveSender camera(Transport::kRtsp);
  auto server = startServer({"--source", camera.url()});
  auto client = startClient();
  const unsigned long shown = window();
  std::optional<unsigned> first;
  ASSERT_TRUE(pollUntil([&] { return (first = frameNumber(shown)).has_value(); }, seconds(60)))
      << "the window shows no frame of the camera\n"
      << server->err();
  // The picture moves on with the camera: a second's worth of its frames later.
  std::optional<unsigned> later;
  EXPECT_TRUE(pollUntil(
      [&] {
        later = frameNumber(shown);
        return later && *later >= *first + 30;
      },
      seconds(60)))
      << "the window stayed at frame " << *first;
  display_.pressKey(shown);
  expectExitZero(*client);
  EXPECT_EQ(client->out(), "Image Size:1555200\n");
}

}  // namespace
