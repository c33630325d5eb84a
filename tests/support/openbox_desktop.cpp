/*
 * Runs the viewer on an X display of its own and lets a test drive it through the Desktop
 * interface. The display is started with the object, and the viewer is pointed at it through its
 * environment; windows are then found by title, and their ids are handed back for capture, focus
 * and close. The frame server needs no display and is started apart from it.
 */
#include "support/openbox_desktop.h"

#include <unistd.h>

#include "support/x_display.h"

namespace {

using std::chrono::seconds;

class OpenboxDesktop : public Desktop {
 public:
  OpenboxDesktop() : display_(DisplaySettings{true}), runtime_(temporaryFolder("runtime")) {}
  // rmdir removes the folder only if it is empty.
  ~OpenboxDesktop() override { rmdir(runtime_.c_str()); }
  OpenboxDesktop(const OpenboxDesktop&) = delete;
  OpenboxDesktop& operator=(const OpenboxDesktop&) = delete;

  std::unique_ptr<Process> startServer(std::vector<std::string> args) override {
    auto server = std::make_unique<Process>(binaryPath("tools/frame-server/frame-server"),
                                            frameServerArgs(std::move(args)));
    // Waits for the server's own word that it listens, so that a viewer started next finds it
    // there.
    server->waitForErr("listening on", seconds(30));
    return server;
  }

  // Qt writes a line of its own to standard error without a runtime folder.
  std::unique_ptr<Process> startViewer() override {
    return std::make_unique<Process>(
        binaryPath("video-client"), std::vector<std::string>{},
        std::vector<std::string>{display_.environment(), "XDG_RUNTIME_DIR=" + runtime_});
  }

  WindowId waitForWindow(const Process& /*viewer*/, WindowId otherThan) override {
    // 0 stands for no window, so it is returned if none turns up in 30 seconds, and an otherThan
    // of 0 rules nothing out. Passing the old window's id waits for a new one while the old is
    // still listed.
    WindowId found = 0;
    pollUntil(
        [&] {
          for (const unsigned long window : display_.windows(kWindowTitle)) {
            if (static_cast<WindowId>(window) != otherThan) {
              found = static_cast<WindowId>(window);
            }
          }
          return found != 0;
        },
        seconds(30));
    return found;
  }

  std::optional<Capture> capture(WindowId window) override {
    return display_.capture(static_cast<unsigned long>(window));
  }
  bool focus(WindowId window) override {
    return display_.focus(static_cast<unsigned long>(window));
  }
  void typeKeys(const std::vector<std::string>& keys) override { display_.typeKeys(keys); }
  bool close(WindowId window) override {
    display_.closeByWindowManager(static_cast<unsigned long>(window));
    // Says that the request was made, not that the window has gone.
    return true;
  }

  // At the screen's bottom right, where it covers no part of the viewer's.
  WindowId openOtherWindow() override {
    constexpr int kWidth = 200;
    constexpr int kHeight = 100;
    // The same settings that display_ was made with, so the corner worked out from them is the
    // real screen's.
    const DisplaySettings screen{true};
    return static_cast<WindowId>(display_.openWindow(
        "Another window", kWidth, kHeight, screen.width - kWidth, screen.height - kHeight));
  }

  std::string log() const override { return {}; }

 private:
  XDisplay display_;
  std::string runtime_;
};

}  // namespace

std::unique_ptr<Desktop> openboxDesktop() {
  return std::make_unique<OpenboxDesktop>();
}
