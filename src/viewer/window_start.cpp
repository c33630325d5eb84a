#include "viewer/window_start.h"

#include <opencv2/highgui.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#ifdef VIDEO_CLIENT_QT_WINDOW
#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QString>
#include <QtCore/QtGlobal>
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

// The display variables that the window library looks at: the one that the
// platform chosen with QT_QPA_PLATFORM needs (none for a platform such as
// offscreen or vnc), or either where none is chosen.
std::vector<std::string> displayVariables() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const std::string chosen = platform != nullptr ? platform : "";
  if (chosen.empty()) {
    return {"DISPLAY", "WAYLAND_DISPLAY"};
  }
  if (chosen.rfind("xcb", 0) == 0) {
    return {"DISPLAY"};
  }
  if (chosen.rfind("wayland", 0) == 0) {
    return {"WAYLAND_DISPLAY"};
  }
  return {};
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

// The line for a display that the window library could not open, which
// names the variables it was set by: "cannot open the display DISPLAY=:399
// (...): set DISPLAY to one that is, ...".
std::string cannotOpenTheDisplay() {
  std::string named;
  std::string names;
  for (const std::string& variable : displayVariables()) {
    if (isSet(variable.c_str())) {
      named += (named.empty() ? "" : " or ") + variable + "=" + std::getenv(variable.c_str());
      names += (names.empty() ? "" : " or ") + variable;
    }
  }
  if (named.empty()) {  // a platform that needs no display
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return "video-client: the window library cannot start on QT_QPA_PLATFORM=" +
           std::string(platform != nullptr ? platform : "") +
           ": unset it, or run it on a virtual display: xvfb-run video-client";
  }
  return "video-client: cannot open the display " + named +
         " (it is not there, or this user may not use it): set " + names +
         " to one that is, or run it on a virtual display: xvfb-run video-client";
}

// The line for a platform whose plugin Qt lacks, as Qt's own warning names
// it: Qt's Wayland plugin is a package of its own, which apt installs only as
// a recommendation.
std::string noPlugin(const std::string& platform) {
  if (platform.rfind("wayland", 0) == 0) {
    return "video-client: Qt's Wayland plugin is not installed, and the window cannot open "
           "without it: sudo apt-get install qtwayland5";
  }
  return "video-client: the window library has no plugin for the platform " + platform +
         ": unset QT_QPA_PLATFORM, or give one that it has, such as xcb";
}

// What Qt says while it starts is held back. Qt gives up on a display that it
// cannot open (a stale DISPLAY over SSH, a display that is gone, one that
// this user may not use) with several lines and an abort; the viewer says so
// in one line of its own instead, and exits 1. A start that works says what
// Qt said, as Qt would have said it.
class HeldMessages {
 public:
  HeldMessages() : previous_(qInstallMessageHandler(&HeldMessages::hold)) {}
  ~HeldMessages() {
    qInstallMessageHandler(previous_);
    for (const Message& message : held()) {
      const QMessageLogContext context(text(message.file), message.line, text(message.function),
                                       text(message.category));
      previous_(message.type, context, message.text);
    }
    held().clear();
  }
  HeldMessages(const HeldMessages&) = delete;
  HeldMessages& operator=(const HeldMessages&) = delete;

 private:
  struct Message {
    QtMsgType type;
    std::optional<std::string> file;
    int line;
    std::optional<std::string> function;
    std::optional<std::string> category;
    QString text;
  };

  static std::vector<Message>& held() {
    static std::vector<Message> messages;
    return messages;
  }

  static std::optional<std::string> copied(const char* text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
  }

  static const char* text(const std::optional<std::string>& copy) {
    return copy ? copy->c_str() : nullptr;
  }

  // The platform whose plugin Qt said it could not find, if it said so.
  static std::optional<std::string> missingPlugin() {
    const QString lead = QStringLiteral("Could not find the Qt platform plugin \"");
    for (const Message& message : held()) {
      const int at = message.text.indexOf(lead);
      if (at >= 0) {
        const int from = at + lead.size();
        return message.text.mid(from, message.text.indexOf('"', from) - from).toStdString();
      }
    }
    return std::nullopt;
  }

  static void hold(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
      const std::optional<std::string> plugin = missingPlugin();
      std::cerr << (plugin ? noPlugin(*plugin) : cannotOpenTheDisplay()) << std::endl;
      std::_Exit(EXIT_FAILURE);
    }
    held().push_back({type, copied(context.file), context.line, copied(context.function),
                      copied(context.category), text});
  }

  const QtMessageHandler previous_;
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
  {
    const HeldMessages starting;
    new QApplication(QtWindow::argc, QtWindow::argv);
  }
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
  const std::vector<std::string> variables = displayVariables();
  const bool has = variables.empty() ||
                   std::any_of(variables.begin(), variables.end(),
                               [](const std::string& variable) { return isSet(variable.c_str()); });
  if (!has) {
    std::cerr << kNoDisplay << std::endl;
  }
  return has;
}
