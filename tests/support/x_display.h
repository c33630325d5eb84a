// A private Xvfb for the tests, and what a person does with a window on it:
// find it, look at its pixels, give it the focus and press a key.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

// Pixels as blue, green, red bytes, rows top to bottom.
struct Capture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> bgr;
  const unsigned char* at(int x, int y) const {
    return &bgr[(static_cast<std::size_t>(y) * width + x) * 3];
  }
};

struct Point {
  int x;
  int y;
};

class XDisplay {
 public:
  // Starts Xvfb on a free display number with one 24-bit screen.
  XDisplay();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // "DISPLAY=:N", for the environment of the programs under test.
  std::string environment() const { return "DISPLAY=" + name_; }

  // The top-level window with this title, once it is mapped.
  std::optional<unsigned long> waitForWindow(const std::string& title,
                                             std::chrono::milliseconds limit);
  bool windowExists(unsigned long window);

  std::optional<Capture> capture(unsigned long window);
  // A part of the screen.
  std::optional<Capture> captureScreen(int x, int y, int width, int height);

  pid_t serverPid() const { return server_->pid(); }

  // Focus on the window, then a key press and release through XTest.
  void pressKey(unsigned long window, const char* keyName = "q");

 private:
  std::unique_ptr<Process> server_;
  std::string name_;
  void* display_ = nullptr;  // Display*, kept out of this header
};

// Where frame (960x540 BGR) stands in the capture, if it does, whole and exact.
std::optional<Point> findFrame(const Capture& capture, const std::vector<unsigned char>& frame);

// True when the capture shows frame at origin, pixel for pixel.
bool showsFrame(const Capture& capture, Point origin, const std::vector<unsigned char>& frame);
