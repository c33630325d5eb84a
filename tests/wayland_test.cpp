// The real video-client on a private headless sway, as on a Wayland desktop,
// natively (Qt's Wayland plugin) and through sway's Xwayland (Qt's X plugin):
// the cases of every desktop (desktop_cases.h), and what only sway tries:
// where each start places the window, and a HiDPI output. Keys go in through
// a virtual keyboard, pixels come out of the compositor's own screen capture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_cases.h"
#include "support/capture.h"
#include "support/frames.h"
#include "support/process.h"
#include "support/sway_desktop.h"
#include "viewer_fixture.h"

namespace {

using std::chrono::seconds;

const std::uint64_t kSeed = 47;

class OnSway : public testing::TestWithParam<Platform> {
 protected:
  explicit OnSway(SwaySettings settings = {})
      : desktop_(settings), viewer_(desktop_.install(binaryPath("video-client"))) {}

  std::unique_ptr<Process> startClient(const std::vector<std::string>& env = {}) {
    return desktop_.start(viewer_, {}, GetParam(), env);
  }

  // The viewer's window, once it is there, shown the way the case asks.
  SwayWindow window(const Process& client) {
    const auto found = desktop_.waitForWindow(kWindowTitle, client.pid());
    EXPECT_TRUE(found.has_value()) << "no window titled " << kWindowTitle << "\n" << desktop_.log();
    SwayWindow shown = found.value_or(SwayWindow{});
    EXPECT_EQ(shown.shell, GetParam() == Platform::kWayland ? "xdg_shell" : "xwayland");
    return shown;
  }

  // The window's size once it has grown to the image's (a new window is
  // mapped small first), or the last size it had.
  std::pair<int, int> sizeOf(const SwayWindow& window) {
    std::pair<int, int> size{window.width, window.height};
    pollUntil(
        [&] {
          const auto now = desktop_.window(window.id);
          size = now ? std::make_pair(now->width, now->height) : size;
          return size == std::make_pair(kColumns, kRows);
        },
        seconds(10));
    return size;
  }

  // Waits until the window shows one of the frames at its top left, each
  // image pixel as a scale x scale block.
  bool showsOneOf(const SwayWindow& window, const std::vector<std::vector<unsigned char>>& frames,
                  int scale) {
    return pollUntil(
        [&] {
          const auto capture = desktop_.capture(window.id);
          for (const auto& frame : frames) {
            if (capture && showsFrame(*capture, {0, 0}, frame, scale)) {
              return true;
            }
          }
          return false;
        },
        seconds(30));
  }

  // Noise frames in the window, each image pixel a scale x scale block from
  // its top left corner; then a key ends the run. With Qt's own scale in env,
  // the window's logical size is Qt's business, and only the pixels count.
  void expectNoiseFrames(int scale, const std::vector<std::string>& env = {}) {
    const std::string frames = writeNoiseFrames(kSeed, 2);
    auto server = startFrameServer({"--source", "raw:" + frames, "--loop", "--fps", "10"});
    auto client = startClient(env);
    const SwayWindow shown = window(*client);
    if (env.empty()) {
      EXPECT_EQ(sizeOf(shown), std::make_pair(kColumns, kRows));
    }
    EXPECT_TRUE(showsOneOf(shown, {noiseFrame(kSeed, 0), noiseFrame(kSeed, 1)}, scale))
        << "the window does not show a frame from its top left corner, each pixel " << scale << "x"
        << scale;
    pressKeyIn(shown);
    expectExitZero(*client);
    unlink(frames.c_str());
  }

  void pressKeyIn(const SwayWindow& window) {
    ASSERT_TRUE(desktop_.focus(window.id));
    desktop_.typeKeys({"q"});
  }

  SwayDesktop desktop_;
  const std::string viewer_;
};

// Start after start, sway places the window for its own size: whole on the
// screen and centred on it, give or take a title bar (placed for the small
// size that a new window first has, it hung off the screen's bottom right).
TEST_P(OnSway, EachStartPlacesTheWindowWholeOnTheScreen) {
  const int titleBar = 32;
  const int width = desktop_.settings().width;
  const int height = desktop_.settings().height;
  auto server = startFrameServer();
  for (int start = 0; start < 20; ++start) {
    auto client = startClient();
    const SwayWindow shown = window(*client);
    EXPECT_EQ(sizeOf(shown), std::make_pair(kColumns, kRows));
    const SwayWindow now = desktop_.window(shown.id).value_or(shown);
    const std::string where = std::to_string(now.width) + "x" + std::to_string(now.height) +
                              " at " + std::to_string(now.x) + "," + std::to_string(now.y);
    EXPECT_TRUE(now.x >= 0 && now.y >= 0 && now.x + now.width <= width &&
                now.y + now.height <= height)
        << "start " << start << ": the window stands at " << where << ", not whole on the screen";
    EXPECT_LE(std::abs(now.x + now.width / 2 - width / 2), titleBar)
        << "start " << start << ": the window stands at " << where << ", not centred";
    EXPECT_LE(std::abs(now.y + now.height / 2 - height / 2), titleBar)
        << "start " << start << ": the window stands at " << where << ", not centred";
    pressKeyIn(now);
    expectExitZero(*client);
  }
}

// An output at scale 2, as on a HiDPI desktop: the same 1920x1080 of logical
// pixels, drawn with four device pixels each.
class OnScaledSway : public OnSway {
 protected:
  OnScaledSway() : OnSway(SwaySettings{3840, 2160, 2}) {}
};

TEST_P(OnScaledSway, EachImagePixelIsATwoByTwoBlockExactly) {
  expectNoiseFrames(2);
}

// What the README tells a user of a scaled Wayland desktop who wants the
// image 1:1: Qt's own scale of one half undoes the output's 2. Through
// Xwayland there is no such way: the compositor scales X windows up itself.
class OnScaledWayland : public OnScaledSway {};

TEST_P(OnScaledWayland, HalfQtScaleShowsTheImageOneToOne) {
  expectNoiseFrames(1, {"QT_SCALE_FACTOR=0.5"});
}

const auto kPlatforms = testing::Values(Platform::kWayland, Platform::kXwayland);
const auto kPlatformName = [](const testing::TestParamInfo<Platform>& info) {
  return nameOf(info.param);
};
INSTANTIATE_TEST_SUITE_P(Platforms, OnSway, kPlatforms, kPlatformName);
INSTANTIATE_TEST_SUITE_P(Platforms, OnScaledSway, kPlatforms, kPlatformName);
INSTANTIATE_TEST_SUITE_P(Platforms, OnScaledWayland, testing::Values(Platform::kWayland),
                         kPlatformName);
INSTANTIATE_TEST_SUITE_P(
    Desktops, OnEveryDesktop,
    testing::Values(DesktopCase{"SwayWayland", [] { return swayDesktop(Platform::kWayland); }},
                    DesktopCase{"SwayXwayland", [] { return swayDesktop(Platform::kXwayland); }}),
    [](const testing::TestParamInfo<DesktopCase>& info) { return info.param.name; });

}  // namespace
