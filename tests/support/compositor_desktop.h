// The Desktop face of a Wayland compositor's driver (SwayDesktop,
// GnomeDesktop): the viewer installed for the desktop's user, shown natively
// or through Xwayland, its windows found and handled by the driver's own
// calls, with the driver's own type of window id (Window::id).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/desktop.h"
#include "support/platform.h"
#include "support/process.h"

template <typename Compositor, typename Window>
class CompositorDesktop : public Desktop {
 public:
  explicit CompositorDesktop(Platform platform)
      : platform_(platform), viewer_(compositor_.install(binaryPath("video-client"))) {}

  // On the desktop's own loopback, where its viewer connects.
  std::unique_ptr<Process> startServer(std::vector<std::string> args) override {
    auto server = compositor_.startOnItsNetwork(binaryPath("tools/frame-server/frame-server"),
                                                frameServerArgs(std::move(args)));
    server->waitForErr("listening on", std::chrono::seconds(30));
    return server;
  }
  std::unique_ptr<Process> startViewer() override {
    return compositor_.start(viewer_, {}, platform_);
  }
  WindowId waitForWindow(const Process& viewer, WindowId otherThan) override {
    return idOf(compositor_.waitForWindow(kWindowTitle, viewer.pid(), static_cast<Id>(otherThan)));
  }
  std::optional<Capture> capture(WindowId window) override {
    return compositor_.capture(static_cast<Id>(window));
  }
  bool focus(WindowId window) override { return compositor_.focus(static_cast<Id>(window)); }
  void typeKeys(const std::vector<std::string>& keys) override { compositor_.typeKeys(keys); }
  bool close(WindowId window) override { return compositor_.close(static_cast<Id>(window)); }
  // Weston's event demo, natively: a window with a size of its own (on
  // sway, tiled below the viewer's, which floats).
  WindowId openOtherWindow() override {
    other_ = compositor_.start("/usr/bin/weston-eventdemo", {}, Platform::kWayland);
    return idOf(compositor_.waitForWindow("EventDemo", other_->pid()));
  }
  std::string log() const override { return compositor_.log(); }

 private:
  using Id = decltype(Window::id);
  static WindowId idOf(const std::optional<Window>& window) {
    return window ? static_cast<WindowId>(window->id) : 0;
  }

  Compositor compositor_;
  const Platform platform_;
  const std::string viewer_;
  std::unique_ptr<Process> other_;
};
