// A private headless sway for the tests, and what a person does with a window
// on it: find it, look at its pixels, give it the focus, type keys, close it.
// Programs show their windows on it natively, as on a Wayland desktop, or
// through its Xwayland, as an X program does there.
//
// sway does not run as root, so when the tests do, it and every program on
// it run as nobody; each desktop has a folder of its own, owned by that user,
// for its runtime files and its copies of the programs under test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/desktop.h"
#include "support/platform.h"
#include "support/process.h"

struct SwaySettings {
  int width = 1920;  // the output's size in pixels
  int height = 1080;
  int scale = 1;
};

// A window as sway has it.
struct SwayWindow {
  long id = 0;  // sway's container id
  pid_t pid = 0;
  std::string title;
  std::string shell;  // "xdg_shell" (native) or "xwayland"
  bool focused = false;
  // The client's own area, in the output's logical pixels.
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class SwayDesktop {
 public:
  // Starts sway with one headless output and a virtual keyboard that stays for
  // the desktop's whole life (the seat has no keyboard until one comes).
  // Throws, with what sway said, if it does not come up.
  explicit SwayDesktop(SwaySettings settings = {});
  ~SwayDesktop();
  SwayDesktop(const SwayDesktop&) = delete;
  SwayDesktop& operator=(const SwayDesktop&) = delete;

  const SwaySettings& settings() const { return settings_; }

  // A copy of the program where the desktop's user can run it.
  std::string install(const std::string& program);

  // Starts program on the desktop, as its user, in the environment of a
  // Wayland session and with extraEnv ("NAME=value"); with kXwayland, Qt is
  // told to use X.
  std::unique_ptr<Process> start(const std::string& program, const std::vector<std::string>& args,
                                 Platform platform, const std::vector<std::string>& extraEnv = {});

  // The windows on show.
  std::vector<SwayWindow> windows();
  // The window of process pid with the title, once there is one; with
  // otherThan, a window other than that one.
  std::optional<SwayWindow> waitForWindow(const std::string& title, pid_t pid, long otherThan = 0);
  std::optional<SwayWindow> window(long id);

  // A program beside the desktop, where its viewers connect: in this network.
  std::unique_ptr<Process> startOnItsNetwork(const std::string& program,
                                             const std::vector<std::string>& args) {
    return std::make_unique<Process>(program, args);
  }

  // A sway command for one container, as "focus" or "kill"; true if sway took it.
  bool command(long id, const std::string& what);
  // Closes the window, as its close button would.
  bool close(long id) { return command(id, "kill"); }
  // Gives the window the focus and waits until it has it.
  bool focus(long id);
  // Presses the keys (xkb key names, as "q" or "Return") one after the
  // other, and releases them in the reverse order.
  void typeKeys(const std::vector<std::string>& keys);

  // The screen in the output's own pixels, or the part of it where the
  // window stands now.
  std::optional<Capture> capture();
  std::optional<Capture> capture(long id);

  pid_t pid() const { return sway_->pid(); }
  // What sway has written to standard error so far.
  std::string log() const { return sway_->err(); }

 private:
  struct Output {
    int status = -1;
    std::string out;
  };
  Output run(const std::string& program, const std::vector<std::string>& args);
  std::unique_ptr<Process> launch(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env);
  std::vector<std::string> session() const;

  SwaySettings settings_;
  uid_t uid_;
  gid_t gid_;
  std::string folder_;
  std::string waylandDisplay_;
  std::string xDisplay_;
  std::string ipcSocket_;
  std::unique_ptr<Process> sway_;
  std::unique_ptr<Process> keyboard_;
};

// sway behind the Desktop face, with the viewer shown natively or through
// its Xwayland.
std::unique_ptr<Desktop> swayDesktop(Platform platform);
