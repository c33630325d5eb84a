#include "viewer/frame_viewer.h"

#include <opencv2/highgui.hpp>

#include <cstdlib>
#include <iostream>

#ifdef VIDEO_CLIENT_QT_WINDOW
#include <QtCore/QCoreApplication>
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
const char* const kDesktopName = "video-client";

// What the window is to the desktop, set before the window library starts.
// Where a user has set one of these variables, theirs stands.
void prepareDesktopWindow() {
#ifdef VIDEO_CLIENT_QT_WINDOW
  // The library starts Qt with an empty program name, and an X window with
  // no name has no WM_CLASS: a top bar calls it "Unknown" and a dock cannot
  // match it to the menu entry's icon. On Wayland the app id is already the
  // program's file name.
  setenv("RESOURCE_NAME", kDesktopName, 0);
  QCoreApplication::setApplicationName(kDesktopName);
  // The window is drawn in software, never with GL, yet Qt's GL integrations
  // would load Mesa and LLVM at the start: some 50 MB of memory, unused.
  setenv("QT_XCB_GL_INTEGRATION", "none", 0);
  if (std::getenv("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION") == nullptr) {
    setenv("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION", "none", 1);
    // Qt would warn at each start that it did not load the integration.
    setenv("QT_LOGGING_RULES", "qt.qpa.wayland.warning=false", 0);
  }
#endif
}

}  // namespace

void FrameViewer::setUp() {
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
  prepareDesktopWindow();
  cv::namedWindow(kWindowTitle, kWindowFlag);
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
