// A desktop that the viewer is tried on, as a person uses it, behind one
// face: Xvfb with openbox (openboxDesktop), sway and GNOME Shell, each natively
// or through its Xwayland (swayDesktop, gnomeDesktop). The cases that every
// desktop must pass are written once against it (tests/desktop_cases.h);
// what only one desktop has stays with its own driver.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "support/peer.h"
#include "support/process.h"

constexpr const char* kWindowTitle = "CV Video Client";

// A window, by the desktop's own id for it.
using WindowId = std::int64_t;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The frame server where this desktop's viewer connects, with args, quiet.
  virtual std::unique_ptr<Process> startServer(std::vector<std::string> args) = 0;
  // The viewer under test, on this desktop, shown the way the case asks.
  virtual std::unique_ptr<Process> startViewer() = 0;
  // The viewer's window, other than otherThan, once it has one; 0 if none came.
  virtual WindowId waitForWindow(const Process& viewer, WindowId otherThan = 0) = 0;
  // The window's own area as the screen shows it; nothing while it is not on show.
  virtual std::optional<Capture> capture(WindowId window) = 0;
  // Gives the window the focus and waits until it has it.
  virtual bool focus(WindowId window) = 0;
  // Presses the keys (X key names, as "q" or "Return") one after the other,
  // and releases them in the reverse order.
  virtual void typeKeys(const std::vector<std::string>& keys) = 0;
  // Closes the window as the desktop's own close does (its title bar's button).
  virtual bool close(WindowId window) = 0;
  // A window of another program, away from where the viewer's opens; 0 if none came.
  virtual WindowId openOtherWindow() = 0;
  // What the desktop has said, for a failure's message.
  virtual std::string log() const = 0;
};

// A desktop for each case, by its name in the cases' names.
struct DesktopCase {
  std::string name;
  std::function<std::unique_ptr<Desktop>()> make;
};

inline void PrintTo(const DesktopCase& desktop, std::ostream* out) {
  *out << desktop.name;
}

// The frame server's command line for where the viewer connects: args, quiet.
inline std::vector<std::string> frameServerArgs(std::vector<std::string> args) {
  args.insert(args.end(), {"--quiet", "--bind", serverAddress()});
  return args;
}

// Polls until done() holds or the limit passes, every so often: asking a
// compositor what it shows costs a process.
template <typename Done>
bool pollSlowly(Done done, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(every);
  }
  return true;
}

// The window among windows() (each with its id, pid and title) of process
// pid with the title, other than otherThan, once there is one, within 30 s.
template <typename Windows>
auto waitForWindowIn(Windows windows, const std::string& title, pid_t pid, WindowId otherThan,
                     std::chrono::milliseconds every)
    -> std::optional<typename decltype(windows())::value_type> {
  std::optional<typename decltype(windows())::value_type> found;
  pollSlowly(
      [&] {
        for (const auto& window : windows()) {
          if (window.title == title && window.pid == pid &&
              static_cast<WindowId>(window.id) != otherThan) {
            found = window;
          }
        }
        return found.has_value();
      },
      std::chrono::seconds(30), every);
  return found;
}
