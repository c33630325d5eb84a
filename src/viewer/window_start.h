// The start of the viewer's window on the desktop: whether there is a display
// to open it on and, where the window library draws with Qt, what the window
// is to the desktop and its first show at the image's size.
#pragma once

#include <opencv2/core.hpp>

#include <memory>

class WindowStart {
 public:
  // Whether the window library has a display to open the window on; when it
  // has none, says so on standard error and which variable to set.
  static bool hasDisplay();

  // Before the window with this title is created: tells the window library
  // what the window is to the desktop.
  explicit WindowStart(const char* title);
  ~WindowStart();
  WindowStart(const WindowStart&) = delete;
  WindowStart& operator=(const WindowStart&) = delete;

  // Once the window is created: shows it, at the image's size.
  void showAtImageSize(const cv::Mat& image);

 private:
  struct QtWindow;  // where the library draws with Qt; nothing otherwise
  std::unique_ptr<QtWindow> qt_;
};
