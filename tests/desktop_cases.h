// The cases that the viewer must pass on every desktop, written once: its
// window the image's size and each frame in it pixel for pixel; a key in it
// ends the run with 0 and closes the connection; a key in another window
// changes nothing; closed by the desktop, the window comes back with the
// stream. Each desktop's test program runs them on its own desktops:
//   INSTANTIATE_TEST_SUITE_P(Desktops, OnEveryDesktop, testing::Values(DesktopCase{...}), ...);
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/desktop.h"
#include "support/frames.h"
#include "support/process.h"

class OnEveryDesktop : public testing::TestWithParam<DesktopCase> {
 protected:
  static constexpr std::uint64_t kSeed = 61;

  void SetUp() override { desktop_ = GetParam().make(); }

  // The viewer's window, once it is there.
  WindowId window(const Process& viewer, WindowId otherThan = 0) {
    const WindowId found = desktop_->waitForWindow(viewer, otherThan);
    EXPECT_NE(found, 0) << "no window titled " << kWindowTitle << "\n" << desktop_->log();
    return found;
  }

  // The pattern's frame number on show in the window.
  std::optional<unsigned> frameNumber(WindowId window) {
    const auto capture = desktop_->capture(window);
    return capture ? patternNumber(*capture) : std::nullopt;
  }

  // Frames go on arriving: the window shows one a second's worth (25) after
  // the one it shows now.
  void expectStreamGoesOn(WindowId window) {
    std::optional<unsigned> first;
    ASSERT_TRUE(pollUntil([&] { return (first = frameNumber(window)).has_value(); },
                          std::chrono::seconds(30)))
        << "the window shows no pattern frame";
    std::optional<unsigned> later;
    EXPECT_TRUE(pollUntil(
        [&] {
          later = frameNumber(window);
          return later && *later >= *first + 25;
        },
        std::chrono::seconds(30)))
        << "the window stopped at frame " << *first;
  }

  void pressKeyIn(WindowId window) {
    ASSERT_TRUE(desktop_->focus(window)) << "the window does not take the focus";
    desktop_->typeKeys({"q"});
  }

  // The viewer has ended with status 0 within a generous limit.
  static void expectExitZero(Process& viewer) {
    const auto status = viewer.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the viewer did not end on the key";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  }

  std::unique_ptr<Desktop> desktop_;
};

TEST_P(OnEveryDesktop, WindowIsTheImagesOwnSizeAndShowsEachFramePixelForPixel) {
  const std::string frames = writeNoiseFrames(kSeed, 2);
  auto server = desktop_->startServer({"--source", "raw:" + frames, "--loop", "--fps", "10"});
  auto viewer = desktop_->startViewer();
  const WindowId shown = window(*viewer);
  const std::vector<std::vector<unsigned char>> noise{noiseFrame(kSeed, 0), noiseFrame(kSeed, 1)};
  std::optional<Capture> capture;
  // A new window may be mapped small first, and grow to the image's size.
  EXPECT_TRUE(pollUntil(
      [&] {
        capture = desktop_->capture(shown);
        return capture && capture->width == kColumns && capture->height == kRows &&
               (showsFrame(*capture, {0, 0}, noise[0]) || showsFrame(*capture, {0, 0}, noise[1]));
      },
      std::chrono::seconds(30)))
      << "the window is " << (capture ? capture->width : 0) << "x"
      << (capture ? capture->height : 0)
      << " and does not show a frame pixel for pixel from its top left corner";
  pressKeyIn(shown);
  expectExitZero(*viewer);
  unlink(frames.c_str());
}

// CI runs this one again on Xvfb with the installed package
// (VC_INSTALLED_BIN_DIR=/usr/bin).
TEST_P(OnEveryDesktop, AKeyInTheWindowEndsTheRunWithZeroAndClosesTheConnection) {
  std::cout << "running " << binaryPath("video-client") << " against "
            << binaryPath("tools/frame-server/frame-server") << std::endl;
  auto server = desktop_->startServer({"--fps", "25"});
  auto viewer = desktop_->startViewer();
  const WindowId shown = window(*viewer);
  expectStreamGoesOn(shown);
  pressKeyIn(shown);
  expectExitZero(*viewer);
  EXPECT_EQ(viewer->out(), "Image Size:1555200\n");
  EXPECT_TRUE(server->waitForErr(", the client ", std::chrono::seconds(30))) << server->err();
}

TEST_P(OnEveryDesktop, AKeyInAnotherWindowChangesNothing) {
  auto server = desktop_->startServer({"--fps", "25"});
  auto viewer = desktop_->startViewer();
  const WindowId shown = window(*viewer);
  ASSERT_TRUE(pollUntil([&] { return frameNumber(shown).has_value(); }, std::chrono::seconds(30)));
  const WindowId other = desktop_->openOtherWindow();
  ASSERT_NE(other, 0) << "the other window did not come\n" << desktop_->log();
  ASSERT_TRUE(desktop_->focus(other));
  desktop_->typeKeys({"q"});
  desktop_->typeKeys({"Return"});
  expectStreamGoesOn(shown);
  EXPECT_TRUE(viewer->running());
  pressKeyIn(shown);
  expectExitZero(*viewer);
}

TEST_P(OnEveryDesktop, ClosedByTheDesktopTheWindowComesBackWithTheStream) {
  auto server = desktop_->startServer({"--fps", "25"});
  auto viewer = desktop_->startViewer();
  const WindowId first = window(*viewer);
  ASSERT_TRUE(pollUntil([&] { return frameNumber(first).has_value(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(desktop_->close(first));
  const WindowId again = window(*viewer, first);
  ASSERT_NE(again, 0) << "no new window titled " << kWindowTitle << " after the close";
  expectStreamGoesOn(again);
  EXPECT_TRUE(viewer->running());
  pressKeyIn(again);
  expectExitZero(*viewer);
}
