// The real video-client on a private headless GNOME Shell, the desktop that
// most users have, natively (Qt's Wayland plugin) and through the shell's
// Xwayland (Qt's X plugin): the cases of every desktop (desktop_cases.h), and
// what only GNOME tries: the menu entry that names the window, Alt+F4, and
// where each start places it. Keys go in through the shell's own virtual
// keyboard, pixels come out of its screenshots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_cases.h"
#include "support/capture.h"
#include "support/frames.h"
#include "support/gnome_desktop.h"
#include "support/process.h"
#include "viewer_fixture.h"

namespace {

using std::chrono::seconds;

// Times the keys are pressed before a run that goes on is a failure.
constexpr int kKeyPresses = 3;

bool inside(const Area& inner, const Area& outer) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

std::string text(const Area& area) {
  return std::to_string(area.width) + "x" + std::to_string(area.height) + " at " +
         std::to_string(area.x) + "," + std::to_string(area.y);
}

class OnGnome : public testing::TestWithParam<Platform> {
 protected:
  OnGnome() : viewer_(desktop_.install(binaryPath("video-client"))) {}

  std::unique_ptr<Process> startClient() { return desktop_.start(viewer_, {}, GetParam()); }

  // The frame server on the desktop's loopback, where the viewer connects.
  std::unique_ptr<Process> startServer(std::vector<std::string> args = {"--fps", "25"}) {
    args.insert(args.end(), {"--quiet", "--bind", serverAddress()});
    auto server = desktop_.startOnItsNetwork(binaryPath("tools/frame-server/frame-server"), args);
    EXPECT_TRUE(server->waitForErr("listening on", seconds(30))) << server->err();
    return server;
  }

  GnomeWindow window(const Process& client, unsigned long otherThan = 0) {
    const auto found = desktop_.waitForWindow(kWindowTitle, client.pid(), otherThan);
    EXPECT_TRUE(found.has_value()) << "no window titled " << kWindowTitle << "\n" << desktop_.log();
    GnomeWindow shown = found.value_or(GnomeWindow{});
    EXPECT_EQ(shown.xwayland, GetParam() == Platform::kXwayland);
    return shown;
  }

  // The window once it has grown to the image's size (a new window may be
  // mapped small first), or as it last was.
  GnomeWindow grown(const GnomeWindow& window) {
    GnomeWindow now = window;
    pollUntil(
        [&] {
          now = desktop_.window(window.id).value_or(now);
          return now.client.width == kColumns && now.client.height == kRows;
        },
        seconds(10));
    return now;
  }

  // The pattern's frame number on show in the window.
  std::optional<unsigned> frameNumber(unsigned long id) {
    const auto capture = desktop_.capture(id);
    return capture ? patternNumber(*capture) : std::nullopt;
  }

  void pressKeyIn(const GnomeWindow& window, const std::vector<std::string>& keys = {"q"}) {
    ASSERT_TRUE(desktop_.focus(window.id)) << "the window does not take the focus";
    desktop_.typeKeys(keys);
  }

  GnomeDesktop desktop_;
  const std::string viewer_;
};

// The top bar's name and the dock's icon come from the menu entry that the
// shell matched the window to.
TEST_P(OnGnome, WindowIsNamedByItsMenuEntry) {
  desktop_.installMenuEntry(VC_SOURCE_DIR "/packaging/video-client.desktop");
  auto server = startServer();
  auto client = startClient();
  const GnomeWindow shown = window(*client);
  EXPECT_EQ(shown.app, "video-client.desktop");
  pressKeyIn(shown);
  expectExitZero(*client);
}

// Alt+F4 is the shell's close, but the Alt that comes first is a key in the
// window, and any key ends the run.
TEST_P(OnGnome, AltF4EndsTheRunWithZero) {
  auto server = startServer();
  auto client = startClient();
  const GnomeWindow shown = window(*client);
  ASSERT_TRUE(pollUntil([&] { return frameNumber(shown.id).has_value(); }, seconds(30)));
  // A loaded machine's shell may still be handing the window the focus when
  // the keys come, and they are lost: they come again, a few times, before
  // the run is taken not to end on them.
  for (int press = 0; press < kKeyPresses; ++press) {
    pressKeyIn(shown, {"Alt_L", "F4"});
    if (client->waitForExit(seconds(10))) {
      break;
    }
  }
  expectExitZero(*client);
}

// Start after start, the shell places the window for its own size: whole on
// the screen, below the top bar, and in the same place each time.
TEST_P(OnGnome, EachStartPlacesTheWindowWholeOnTheScreen) {
  auto server = startServer();
  const Area work = desktop_.workArea();
  ASSERT_GT(work.width, 0) << "the shell gives no work area";
  std::map<std::pair<int, int>, int> places;
  for (int start = 0; start < 20; ++start) {
    auto client = startClient();
    const GnomeWindow shown = grown(window(*client));
    EXPECT_TRUE(inside(shown.frame, work))
        << "start " << start << ": the window stands at " << text(shown.frame)
        << ", not whole in the screen's " << text(work);
    ++places[{shown.frame.x, shown.frame.y}];
    pressKeyIn(shown);
    expectExitZero(*client);
  }
  std::string where;
  for (const auto& [place, starts] : places) {
    where += " " + std::to_string(starts) + " at " + std::to_string(place.first) + "," +
             std::to_string(place.second) + ";";
  }
  EXPECT_EQ(places.size(), 1U) << "the window stood in " << places.size() << " places:" << where;
}

const auto kPlatforms = testing::Values(Platform::kWayland, Platform::kXwayland);
INSTANTIATE_TEST_SUITE_P(Platforms, OnGnome, kPlatforms,
                         [](const testing::TestParamInfo<Platform>& info) {
                           return nameOf(info.param);
                         });
INSTANTIATE_TEST_SUITE_P(
    Desktops, OnEveryDesktop,
    testing::Values(DesktopCase{"GnomeWayland", [] { return gnomeDesktop(Platform::kWayland); }},
                    DesktopCase{"GnomeXwayland", [] { return gnomeDesktop(Platform::kXwayland); }}),
    [](const testing::TestParamInfo<DesktopCase>& info) { return info.param.name; });

}  // namespace
