#include "support/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

#include "support/frames.h"

namespace {

Display* asDisplay(void* display) {
  return static_cast<Display*>(display);
}

// A window may go away between two requests; that is no reason to end the test.
int ignoreErrors(Display* /*display*/, XErrorEvent* /*error*/) {
  return 0;
}

std::string windowTitle(Display* display, Window window) {
  char* name = nullptr;
  std::string title;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

std::optional<Capture> captureArea(void* where, unsigned long window, int x, int y, int width,
                                   int height);

}  // namespace

XDisplay::XDisplay() {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Xvfb picks a free display number and writes it to the descriptor; the pipe's
  // write end must survive the exec, so it is passed by number.
  server_ = std::make_unique<Process>(
      "/usr/bin/Xvfb",
      std::vector<std::string>{"-displayfd", std::to_string(pipeFds[1]), "-screen", "0",
                               "1600x900x24", "-nolisten", "tcp", "-noreset"});
  close(pipeFds[1]);
  std::string number;
  char c = 0;
  while (read(pipeFds[0], &c, 1) == 1 && c != '\n') {
    number += c;
  }
  close(pipeFds[0]);
  if (number.empty()) {
    throw std::runtime_error("Xvfb did not start: " + server_->err());
  }
  name_ = ":" + number;
  display_ = XOpenDisplay(name_.c_str());
  if (display_ == nullptr) {
    throw std::runtime_error("cannot open the Xvfb display " + name_);
  }
  XSetErrorHandler(ignoreErrors);
}

XDisplay::~XDisplay() {
  if (display_ != nullptr) {
    XCloseDisplay(asDisplay(display_));
  }
  server_->signal(SIGTERM);
  server_->waitForExit(std::chrono::seconds(10));
}

std::optional<unsigned long> XDisplay::waitForWindow(const std::string& title,
                                                     std::chrono::milliseconds limit) {
  Display* display = asDisplay(display_);
  std::optional<unsigned long> found;
  pollUntil(
      [&] {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) ==
            0) {
          return false;
        }
        for (unsigned int i = 0; i < count && !found; ++i) {
          XWindowAttributes attributes{};
          if (windowTitle(display, children[i]) == title &&
              XGetWindowAttributes(display, children[i], &attributes) != 0 &&
              attributes.map_state == IsViewable) {
            found = children[i];
          }
        }
        if (children != nullptr) {
          XFree(children);
        }
        return found.has_value();
      },
      limit);
  return found;
}

bool XDisplay::windowExists(unsigned long window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(asDisplay(display_), window, &attributes) != 0;
}

std::optional<Capture> XDisplay::capture(unsigned long window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(asDisplay(display_), window, &attributes) == 0) {
    return std::nullopt;
  }
  return captureArea(display_, window, 0, 0, attributes.width, attributes.height);
}

std::optional<Capture> XDisplay::captureScreen(int x, int y, int width, int height) {
  return captureArea(display_, DefaultRootWindow(asDisplay(display_)), x, y, width, height);
}

namespace {

std::optional<Capture> captureArea(void* where, unsigned long window, int x, int y, int width,
                                   int height) {
  Display* display = asDisplay(where);
  XImage* image = XGetImage(display, window, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) {
    return std::nullopt;
  }
  Capture capture;
  capture.width = image->width;
  capture.height = image->height;
  capture.bgr.resize(static_cast<std::size_t>(capture.width) * capture.height * 3);
  for (int y = 0; y < capture.height; ++y) {
    for (int x = 0; x < capture.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      unsigned char* out = &capture.bgr[(static_cast<std::size_t>(y) * capture.width + x) * 3];
      out[0] = static_cast<unsigned char>(pixel & image->blue_mask);
      out[1] = static_cast<unsigned char>((pixel & image->green_mask) >> 8);
      out[2] = static_cast<unsigned char>((pixel & image->red_mask) >> 16);
    }
  }
  XDestroyImage(image);
  return capture;
}

}  // namespace

void XDisplay::pressKey(unsigned long window, const char* keyName) {
  Display* display = asDisplay(display_);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  const KeyCode key = XKeysymToKeycode(display, XStringToKeysym(keyName));
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  XSync(display, False);
}

bool showsFrame(const Capture& capture, Point origin, const std::vector<unsigned char>& frame) {
  if (origin.x < 0 || origin.y < 0 || origin.x + kColumns > capture.width ||
      origin.y + kRows > capture.height) {
    return false;
  }
  for (int y = 0; y < kRows; ++y) {
    if (std::memcmp(capture.at(origin.x, origin.y + y),
                    &frame[static_cast<std::size_t>(y) * kRowBytes], kRowBytes) != 0) {
      return false;
    }
  }
  return true;
}

std::optional<Point> findFrame(const Capture& capture, const std::vector<unsigned char>& frame) {
  // The frame's first pixels are noise in every test that looks for a frame, so
  // the first place they match is the only one worth checking whole.
  for (int y = 0; y + kRows <= capture.height; ++y) {
    for (int x = 0; x + kColumns <= capture.width; ++x) {
      if (std::memcmp(capture.at(x, y), frame.data(), 48) == 0) {  // 16 pixels
        const Point origin{x, y};
        if (showsFrame(capture, origin, frame)) {
          return origin;
        }
      }
    }
  }
  return std::nullopt;
}
