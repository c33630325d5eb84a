// A private Xvfb for the tests, and what a person does with a window on it:
// find it, look at its pixels, give it the focus, press keys, click, close it.
// With a window manager (Debian's openbox) it stands in for a user's desktop.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/capture.h"
#include "support/process.h"

struct DisplaySettings {
  bool windowManager = false;  // run openbox on the display
  int width = 1600;
  int height = 900;
};

class XDisplay {
 public:
  // Starts Xvfb on a free display number with one 24-bit screen, and the
  // window manager if asked, waiting until it manages the screen.
  explicit XDisplay(DisplaySettings settings = {});
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // "DISPLAY=:N", for the environment of the programs under test.
  std::string environment() const { return "DISPLAY=" + name_; }

  // The mapped windows with this title, at any depth (a window manager puts
  // each client window inside a frame of its own).
  std::vector<unsigned long> windows(const std::string& title);
  // The first of them, once there is one.
  std::optional<unsigned long> waitForWindow(const std::string& title,
                                             std::chrono::milliseconds limit);
  bool windowExists(unsigned long window);
  // The window's WM_CLASS: its instance and class names, empty where unset.
  std::pair<std::string, std::string> windowClass(unsigned long window);

  // The window's own area (inside any frame), or a part of the screen.
  std::optional<Capture> capture(unsigned long window);
  std::optional<Capture> captureScreen(int x, int y, int width, int height);

  // The mapped children of the root window: frames, menus, dialogs.
  std::vector<unsigned long> topLevels();

  pid_t serverPid() const { return server_->pid(); }

  // Gives the window the keyboard focus, through the window manager when
  // there is one, and waits until it has it.
  bool focus(unsigned long window);
  // Presses the keys (keysym names) one after the other and releases them in
  // the opposite order: {"Control_L", "Shift_L", "a"} is Ctrl+Shift+A.
  void typeKeys(const std::vector<std::string>& keys);
  // Focus on the window, then a key press and release.
  void pressKey(unsigned long window, const char* keyName = "q");
  // A click of a mouse button at a point of the window.
  void click(unsigned long window, int x, int y, unsigned button);
  // Moves the window's frame to x, y of the screen, through the window manager
  // as a user's drag would, and waits until it stands there.
  bool moveWindow(unsigned long window, int x, int y);
  // Asks the window manager to close the window, as its close button does.
  void closeByWindowManager(unsigned long window);
  // A window of the test's own, mapped, at x, y of the screen.
  unsigned long openWindow(const std::string& title, int width, int height, int x = 0, int y = 0);

 private:
  void startWindowManager();

  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> windowManager_;
  std::string home_;  // the window manager's configuration and cache folder
  std::string name_;
  void* display_ = nullptr;  // Display*, kept out of this header
};
