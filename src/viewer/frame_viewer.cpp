#include "viewer/frame_viewer.h"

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

#include "stream/connection.h"

namespace {

const int kFrameRows = 540;
const int kFrameColumns = 960;
const int kFrameType = CV_8UC3;
const char* const kWindowTitle = "CV Video Client";
// Sized to the image and not resizable. The plain window has no toolbar, status
// bar, shortcuts or context menu: their dialogs are modal and would hold the
// stream inside the key wait. Backends without that toolbar ignore the flag.
const int kWindowFlag = cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL;
const int kKeyPollMs = 10;
// The name that desktops know the program by: the menu entry's StartupWMClass.
[[maybe_unused]] const char* const kDesktopName = "video-client";
const char* const kNoDisplay =
    "video-client: no display to open the window on: set DISPLAY (X11, as in DISPLAY=:0) or "
    "WAYLAND_DISPLAY (Wayland), or run it on a virtual display: xvfb-run video-client";

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Whether the window library has a display to open the window on, as its
// platform needs one: without, Qt would abort the process. A platform that
// needs none (offscreen, vnc) has one.
bool hasDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const std::string chosen = platform != nullptr ? platform : "";
  if (chosen.rfind("xcb", 0) == 0) {
    return isSet("DISPLAY");
  }
  if (chosen.rfind("wayland", 0) == 0) {
    return isSet("WAYLAND_DISPLAY");
  }
  return !chosen.empty() || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
}

// The start of the window, where the library draws it with Qt: what the
// window is to the desktop, set before Qt starts, and its first show at the
// image's size. Without Qt, nothing.
class WindowStart {
 public:
  WindowStart() {
#ifdef VIDEO_CLIENT_QT_WINDOW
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
    new QApplication(argc_, argv_);
    QCoreApplication::instance()->installEventFilter(&firstShow_);
#endif
  }

  // Once the window is created: shows it, at the image's size.
  void showAtImageSize([[maybe_unused]] const cv::Mat& image) {
#ifdef VIDEO_CLIENT_QT_WINDOW
    firstShow_.showAll(image);
#endif
  }

 private:
#ifdef VIDEO_CLIENT_QT_WINDOW
  // The library shows a new window at once, at a size of its own (98x68 with
  // Qt 5), and the window grows to the image's only in the key waits that
  // follow. A compositor that placed it meanwhile, and that is a race,
  // placed it for the small size: sway centres the small window and the
  // image hangs off the screen; GNOME puts the X window in the top-left
  // corner. So the first show is kept off the screen until the window has
  // the image and the image's size.
  class FirstShowOffTheScreen : public QObject {
   public:
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* window = static_cast<QWidget*>(watched);
        if (window->isWindow() && window->windowTitle() == kWindowTitle) {
          window->setAttribute(Qt::WA_DontShowOnScreen);
          held_.push_back(window);
        }
      }
      return false;
    }

    void showAll(const cv::Mat& image) {
      QCoreApplication::instance()->removeEventFilter(this);
      cv::imshow(kWindowTitle, image);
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
    QWidgetList held_;
  };

  static inline int argc_ = 1;
  static inline char name_[] = "video-client";
  static inline char* argv_[] = {name_, nullptr};
  FirstShowOffTheScreen firstShow_;
#endif
};

}  // namespace

bool FrameViewer::setUp() {
  // Left to itself the library hands the colour conversion of every show to a
  // pool of worker threads that then spin; on the calling thread it costs a
  // fraction of the CPU.
  cv::setNumThreads(0);

  frame_ = cv::Mat::zeros(kFrameRows, kFrameColumns, kFrameType);
  frameSize_ = static_cast<int>(frame_.total() * frame_.elemSize());
  if (!frame_.isContinuous()) {
    frame_ = frame_.clone();
  }
  // Frames are received straight into the image's own storage, which is never
  // reallocated, so this pointer holds for the whole run.
  receiveBuffer_ = frame_.data;

  std::cout << "Image Size:" << frameSize_ << std::endl;
  if (!hasDisplay()) {
    std::cerr << kNoDisplay << std::endl;
    return false;
  }
  WindowStart start;
  cv::namedWindow(kWindowTitle, kWindowFlag);
  start.showAtImageSize(frame_);
  return true;
}

void FrameViewer::receiveAndShow(int connection) {
  for (;;) {
    const int received = receiveFrame(connection, receiveBuffer_, frameSize_);
    if (received == -1) {
      std::cerr << "recv failed, received bytes = " << received << std::endl;
    }
    cv::imshow(kWindowTitle, frame_);
    if (cv::waitKey(kKeyPollMs) >= 0) {
      break;
    }
  }
}

void FrameViewer::release() {
  frame_.release();
}
