#include "viewer/window_start.h"

#include <opencv2/highgui.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

#ifdef VIDEO_CLIENT_QT_WINDOW
#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLayout>
#include <QtWidgets/QWidget>
#endif

namespace {

const char* const kNoDisplay =
    "video-client: no display to open the window on: set DISPLAY (X11, as in DISPLAY=:0) or "
    "WAYLAND_DISPLAY (Wayland), or run it on a virtual display: xvfb-run video-client";

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

// Without Qt, nothing.
#ifndef VIDEO_CLIENT_QT_WINDOW
struct WindowStart::QtWindow {};

WindowStart::WindowStart(const char* /*title*/) {}

void WindowStart::showAtImageSize(const cv::Mat& /*image*/) {}
#else
namespace {

// The name that desktops know the program by: the menu entry's StartupWMClass.
const char* const kDesktopName = "video-client";

// The library shows a new window at once, at a size of its own (98x68 with
// Qt 5), and the window grows to the image's only in the key waits that
// follow. A compositor that placed it meanwhile, and that is a race,
// placed it for the small size: sway centres the small window and the
// image hangs off the screen; GNOME puts the X window in the top-left
// corner. So the first show is kept off the screen until the window has
// the image and the image's size.
class FirstShowOffTheScreen : public QObject {
 public:
  explicit FirstShowOffTheScreen(const char* title) : title_(title) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
      auto* window = static_cast<QWidget*>(watched);
      if (window->isWindow() && window->windowTitle() == title_) {
        window->setAttribute(Qt::WA_DontShowOnScreen);
        held_.push_back(window);
      }
    }
    return false;
  }

  void showAll(const cv::Mat& image) {
    QCoreApplication::instance()->removeEventFilter(this);
    cv::imshow(title_, image);
    for (QWidget* window : held_) {
      if (window->layout() != nullptr) {
        window->layout()->activate();
      }
      window->hide();
      window->setAttribute(Qt::WA_DontShowOnScreen, false);
      window->show();
    }
    held_.clear();
  }

 private:
  const char* const title_;
  QWidgetList held_;
};

}  // namespace

struct WindowStart::QtWindow {
  explicit QtWindow(const char* title) : firstShow(title) {}
  FirstShowOffTheScreen firstShow;
  // What Qt is started with: the program's name alone.
  static inline int argc = 1;
  static inline char name[] = "video-client";
  static inline char* argv[] = {name, nullptr};
};

// What the window is to the desktop, set before Qt starts.
WindowStart::WindowStart(const char* title) : qt_(std::make_unique<QtWindow>(title)) {
  // Where a user has set one of these variables, theirs stands.
  // The window is drawn in software, never with GL, yet Qt's GL
  // integrations would load Mesa and LLVM at the start: some 50 MB, unused.
  setenv("QT_XCB_GL_INTEGRATION", "none", 0);
  if (std::getenv("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION") == nullptr) {
    setenv("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION", "none", 1);
    // Qt would warn at each start that it did not load the integration.
    setenv("QT_LOGGING_RULES", "qt.qpa.wayland.warning=false", 0);
  }
  // The library would start Qt with an empty program name, and an X window
  // with no name has no WM_CLASS: a top bar calls it "Unknown" and a dock
  // cannot match it to the menu entry's icon. (The Wayland app id is the
  // program's file name all the same.) The library uses this application.
  QCoreApplication::setApplicationName(kDesktopName);
  new QApplication(QtWindow::argc, QtWindow::argv);
  QCoreApplication::instance()->installEventFilter(&qt_->firstShow);
}

void WindowStart::showAtImageSize(const cv::Mat& image) {
  qt_->firstShow.showAll(image);
}
#endif

WindowStart::~WindowStart() = default;

// Qt would abort the process without the display that its platform needs. A
// platform that needs none (offscreen, vnc) has one.
bool WindowStart::hasDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const std::string chosen = platform != nullptr ? platform : "";
  bool has = !chosen.empty() || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
  if (chosen.rfind("xcb", 0) == 0) {
    has = isSet("DISPLAY");
  } else if (chosen.rfind("wayland", 0) == 0) {
    has = isSet("WAYLAND_DISPLAY");
  }
  if (!has) {
    std::cerr << kNoDisplay << std::endl;
  }
  return has;
}
