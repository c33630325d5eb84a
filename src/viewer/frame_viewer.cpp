#include "viewer/frame_viewer.h"

#include <opencv2/highgui.hpp>

#include <iostream>

#include "stream/connection.h"
#include "viewer/window_start.h"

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
  if (!WindowStart::hasDisplay()) {
    return false;
  }
  WindowStart start(kWindowTitle);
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
