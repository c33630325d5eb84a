// A private headless GNOME Shell for the tests, and what a person does with a
// window on it: find it, look at its pixels, give it the focus, type keys,
// close it. Programs show their windows on it natively or through its
// Xwayland, as on a GNOME desktop.
//
// The shell runs as nobody, with buses of its own, in a network and mount
// namespace of its own: there its Xwayland has display :0 and /tmp to itself,
// and the viewer finds the frame server on the namespace's own loopback.
// That takes root; the shell is asked for what it shows through its Eval and
// Screenshot calls, which a small extension of the desktop's opens.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/desktop.h"
#include "support/platform.h"
#include "support/process.h"

struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A window as the shell has it.
struct GnomeWindow {
  unsigned long id = 0;  // the shell's own window id
  pid_t pid = 0;
  std::string title;
  bool xwayland = false;
  bool focused = false;
  std::string app;  // the menu entry the shell matched it to, as "video-client.desktop"
  // The client's own area, and the window's with its title bar, in screen pixels.
  Area client;
  Area frame;
};

class GnomeDesktop {
 public:
  // Starts the shell with one virtual 1920x1080 monitor and a virtual keyboard
  // that stays for the desktop's whole life. Throws, with why, where the shell
  // cannot start.
  GnomeDesktop();
  ~GnomeDesktop();
  GnomeDesktop(const GnomeDesktop&) = delete;
  GnomeDesktop& operator=(const GnomeDesktop&) = delete;

  // A copy of the program where the desktop's user can run it.
  std::string install(const std::string& program);
  // A menu entry for the desktop's user, as the package installs one.
  void installMenuEntry(const std::string& path);

  // Starts program on the desktop, as its user, in the environment of a GNOME
  // session and with extraEnv ("NAME=value"); with kXwayland, Qt is told to
  // use X.
  std::unique_ptr<Process> start(const std::string& program, const std::vector<std::string>& args,
                                 Platform platform, const std::vector<std::string>& extraEnv = {});
  // Starts program as root on the desktop's network, where its loopback is
  // the one that the desktop's programs connect to.
  std::unique_ptr<Process> startOnItsNetwork(const std::string& program,
                                             const std::vector<std::string>& args);

  std::vector<GnomeWindow> windows();
  // The window of process pid with the title, once the shell shows one; with
  // otherThan, a window other than that one.
  std::optional<GnomeWindow> waitForWindow(const std::string& title, pid_t pid,
                                           unsigned long otherThan = 0);
  std::optional<GnomeWindow> window(unsigned long id);

  // Gives the window the focus and waits until it has it.
  bool focus(unsigned long id);
  // The shell's close of the window, as its title bar's close button does.
  bool close(unsigned long id);
  // Presses the keys (X key names, as "q" or "Alt_L") one after the other and
  // releases them in the reverse order.
  void typeKeys(const std::vector<std::string>& keys);

  // The whole screen, the window's own area on it, and the part of the
  // screen that windows may fill (below the top bar).
  std::optional<Capture> capture();
  std::optional<Capture> capture(unsigned long id);
  Area workArea();

  pid_t pid() const { return shell_->pid(); }

  // What the shell has written so far.
  std::string log() const;

 private:
  std::string eval(const std::string& script);
  std::unique_ptr<Process> launch(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env, bool asUser = true);
  std::vector<std::string> session() const;
  std::string hostPath(const std::string& path) const;
  // The network and mount namespaces, held by a process of their own.
  void holdNamespaces();
  // The user's home, the buses' settings, all handed to the user.
  void writeHome();
  // Starts the buses and the shell; what went wrong, if anything.
  std::string startSession();
  void stopSession();
  void killAllButTheHolder();
  void stopAll();

  uid_t uid_;
  gid_t gid_;
  std::unique_ptr<Process> holder_;
  std::string folder_;  // as the desktop's programs see it
  std::unique_ptr<Process> systemBus_;
  std::unique_ptr<Process> sessionBus_;
  std::unique_ptr<Process> shell_;
  int shots_ = 0;
};

// GNOME Shell behind the Desktop face, with the viewer shown natively or
// through its Xwayland.
std::unique_ptr<Desktop> gnomeDesktop(Platform platform);
