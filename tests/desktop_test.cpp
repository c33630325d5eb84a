// The real video-client on a private Xvfb with a window manager (openbox), as
// on a user's desktop: the cases of every desktop (desktop_cases.h), and what
// only this one tries: the window's name, what the mouse and a shortcut do in
// it, two viewers side by side, and which keys end the run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_cases.h"
#include "marker.h"
#include "support/frames.h"
#include "support/openbox_desktop.h"
#include "support/peer.h"
#include "support/process.h"
#include "support/x_display.h"
#include "viewer_fixture.h"

namespace {

using std::chrono::seconds;

// What the menu entry that the package installs names the window by.
std::string startupWmClass() {
  std::istringstream entry(readFile(VC_SOURCE_DIR "/packaging/video-client.desktop"));
  const std::string key = "StartupWMClass=";
  for (std::string line; std::getline(entry, line);) {
    if (line.rfind(key, 0) == 0) {
      return line.substr(key.size());
    }
  }
  return "(no StartupWMClass in the menu entry)";
}

class OnOpenbox : public ViewerTest {
 protected:
  explicit OnOpenbox(DisplaySettings settings = {true}) : ViewerTest(settings) {}

  // The pattern's frame number on show in the window, wherever it stands there.
  std::optional<unsigned> frameNumber(unsigned long window) {
    const auto capture = display_.capture(window);
    return capture ? patternNumber(*capture) : std::nullopt;
  }

  // Waits until the window shows a pattern frame numbered at least first;
  // returns the number it showed.
  std::optional<unsigned> waitForFrame(unsigned long window, unsigned first) {
    std::optional<unsigned> shown;
    pollUntil(
        [&] {
          shown = frameNumber(window);
          return shown && *shown >= first;
        },
        seconds(30));
    return shown && *shown >= first ? shown : std::nullopt;
  }

  // Frames go on arriving: the window shows one a second's worth (25) after
  // the one it shows now.
  void expectStreamGoesOn(unsigned long window) {
    const auto now = waitForFrame(window, 0);
    ASSERT_TRUE(now.has_value()) << "the window shows no pattern frame";
    EXPECT_TRUE(waitForFrame(window, *now + 25).has_value())
        << "the window stopped at frame " << *now;
  }
};

// A top bar names the window, and a dock gives it the menu entry's icon, by
// the entry's StartupWMClass.
TEST_F(OnOpenbox, WindowIsNamedAsItsMenuEntryNamesIt) {
  auto server = startServer();
  auto client = startClient();
  const unsigned long shown = window();
  const auto [instance, windowClass] = display_.windowClass(shown);
  EXPECT_EQ(instance, startupWmClass());
  EXPECT_EQ(windowClass, startupWmClass());
  display_.pressKey(shown);
  expectExitZero(*client);
}

TEST_F(OnOpenbox, RightClickAndCtrlSOpenNothingAndTheStreamGoesOn) {
  auto server = startServer();
  auto client = startClient();
  const unsigned long shown = window();
  ASSERT_TRUE(waitForFrame(shown, 0).has_value());
  const std::vector<unsigned long> before = display_.topLevels();

  display_.click(shown, kColumns / 2, kRows / 2, 3);
  ASSERT_TRUE(display_.focus(shown));
  display_.typeKeys({"Control_L", "s"});
  expectStreamGoesOn(shown);
  EXPECT_EQ(display_.topLevels(), before) << "a menu or a dialog opened";
  EXPECT_EQ(display_.windows(kWindowTitle).size(), 1U);
  EXPECT_TRUE(client->running());

  display_.pressKey(shown);
  expectExitZero(*client);
}

// Wide enough for two windows side by side.
class TwoViewers : public OnOpenbox {
 protected:
  TwoViewers() : OnOpenbox(DisplaySettings{true, 2000, 700}) {}
};

TEST_F(TwoViewers, EachShowsThePatternAndEachEndsOnItsOwnKey) {
  auto server = startServer();
  auto first = startClient();
  const unsigned long firstWindow = window();
  auto second = startClient();
  const std::optional<unsigned long> secondWindow = waitForWindowOtherThan(firstWindow);
  ASSERT_TRUE(secondWindow.has_value()) << "no second window titled " << kWindowTitle;
  // Side by side, as a user would put them.
  ASSERT_TRUE(display_.moveWindow(firstWindow, 0, 0));
  ASSERT_TRUE(display_.moveWindow(*secondWindow, 1000, 0));
  expectStreamGoesOn(firstWindow);
  expectStreamGoesOn(*secondWindow);

  display_.pressKey(firstWindow);
  expectExitZero(*first);
  EXPECT_TRUE(second->running());
  expectStreamGoesOn(*secondWindow);
  display_.pressKey(*secondWindow);
  expectExitZero(*second);
}

struct EndingKey {
  const char* name;
  std::vector<std::string> keys;  // pressed in order, released in reverse
};

void PrintTo(const EndingKey& key, std::ostream* out) {
  *out << key.name;
}

class KeysThatEndTheRun : public OnOpenbox, public testing::WithParamInterface<EndingKey> {};

TEST_P(KeysThatEndTheRun, EndWithStatusZeroAndAClosedConnection) {
  auto server = startServer();
  auto client = startClient();
  const unsigned long shown = window();
  ASSERT_TRUE(waitForFrame(shown, 0).has_value());
  ASSERT_TRUE(display_.focus(shown));
  display_.typeKeys(GetParam().keys);
  expectExitZero(*client);
  EXPECT_TRUE(server->waitForErr(", the client ", seconds(30))) << server->err();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeysThatEndTheRun,
    testing::Values(EndingKey{"Letter", {"a"}}, EndingKey{"Return", {"Return"}},
                    EndingKey{"Escape", {"Escape"}}, EndingKey{"F1", {"F1"}},
                    EndingKey{"Arrow", {"Left"}}, EndingKey{"ShiftAlone", {"Shift_L"}},
                    EndingKey{"CtrlShiftLetter", {"Control_L", "Shift_L", "x"}}),
    [](const testing::TestParamInfo<EndingKey>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Desktops, OnEveryDesktop,
                         testing::Values(DesktopCase{"Openbox", openboxDesktop}),
                         [](const testing::TestParamInfo<DesktopCase>& info) {
                           return info.param.name;
                         });

}  // namespace
