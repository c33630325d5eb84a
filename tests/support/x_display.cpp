#include "support/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "support/frames.h"

namespace {

using std::chrono::seconds;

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

std::vector<Window> children(Display* display, Window parent) {
  Window root = 0;
  Window up = 0;
  Window* list = nullptr;
  unsigned int count = 0;
  std::vector<Window> all;
  if (XQueryTree(display, parent, &root, &up, &list, &count) != 0 && list != nullptr) {
    all.assign(list, list + count);
    XFree(list);
  }
  return all;
}

bool viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

Window parentOf(Display* display, Window window) {
  Window root = 0;
  Window parent = 0;
  Window* list = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &list, &count) == 0) {
    return 0;
  }
  if (list != nullptr) {
    XFree(list);
  }
  return parent;
}

// The window that a root window property names, if it is set.
std::optional<Window> rootWindowProperty(Display* display, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<Window> value;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False), 0,
                         1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (count == 1 && format == 32) {
      value = *reinterpret_cast<Window*>(data);
    }
    XFree(data);
  }
  return value;
}

// A client message to the root window, as the window manager's protocol has it.
void askWindowManager(Display* display, Window window, const char* message,
                      std::vector<long> data) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, message, False);
  event.xclient.format = 32;
  for (std::size_t i = 0; i < data.size() && i < 5; ++i) {
    event.xclient.data.l[i] = data[i];
  }
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

std::optional<Capture> captureArea(void* where, unsigned long window, int x, int y, int width,
                                   int height);

// Starts Xvfb on display number, and returns its number once it is ready;
// empty when it would not start there (another server holds the number).
std::string startXvfb(int number, const std::string& screen, std::unique_ptr<Process>& server) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Xvfb writes the number to the descriptor once it is ready; the pipe's
  // write end must survive the exec, so it is passed by number.
  server = std::make_unique<Process>(
      "/usr/bin/Xvfb", std::vector<std::string>{":" + std::to_string(number), "-displayfd",
                                                std::to_string(pipeFds[1]), "-screen", "0", screen,
                                                "-nolisten", "tcp", "-noreset"});
  close(pipeFds[1]);
  std::string ready;
  char c = 0;
  while (read(pipeFds[0], &c, 1) == 1 && c != '\n') {
    ready += c;
  }
  close(pipeFds[0]);
  return ready;
}

}  // namespace

XDisplay::XDisplay(DisplaySettings settings) {
  const std::string screen =
      std::to_string(settings.width) + "x" + std::to_string(settings.height) + "x24";
  // The number is chosen here, not by Xvfb: it would choose by the sockets
  // that it sees, and the tests that run in networks of their own do not see
  // one another's. Its lock file in /tmp, which they share, decides: a number
  // that another server holds makes it exit, and the next one is tried.
  constexpr int kFirstNumber = 100;
  constexpr int kNumbers = 900;
  constexpr int kTries = 50;
  const int offset = static_cast<int>(getpid() % kNumbers);  // two tests seldom start alike
  std::string number;
  std::string refused;
  for (int i = 0; i < kTries && number.empty(); ++i) {
    number = startXvfb(kFirstNumber + (offset + i) % kNumbers, screen, server_);
    if (number.empty()) {
      server_->waitForExit(seconds(10));
      refused = server_->err();
    }
  }
  if (number.empty()) {
    throw std::runtime_error("Xvfb did not start on any of " + std::to_string(kTries) +
                             " display numbers; the last said: " + refused);
  }
  name_ = ":" + number;
  display_ = XOpenDisplay(name_.c_str());
  if (display_ == nullptr) {
    throw std::runtime_error("cannot open the Xvfb display " + name_);
  }
  XSetErrorHandler(ignoreErrors);
  if (settings.windowManager) {
    startWindowManager();
  }
}

void XDisplay::startWindowManager() {
  // Debian's own configuration, and caches of its own, so that neither the
  // user's openbox settings nor the tests' leftovers come into play.
  home_ = temporaryFolder("openbox");
  windowManager_ = std::make_unique<Process>(
      "/usr/bin/openbox",
      std::vector<std::string>{"--config-file", "/etc/xdg/openbox/rc.xml", "--sm-disable"},
      std::vector<std::string>{environment(), "XDG_CONFIG_HOME=" + home_,
                               "XDG_CACHE_HOME=" + home_});
  // The window manager is ready once it has put a window of ours in a frame of
  // its own: a map request made while it is still starting is dropped, so the
  // request is repeated until then.
  Display* display = asDisplay(display_);
  const Window root = DefaultRootWindow(display);
  const Window probe = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
  int tries = 0;
  const bool managed = pollUntil(
      [&] {
        if (!rootWindowProperty(display, "_NET_SUPPORTING_WM_CHECK")) {
          return false;
        }
        if (tries++ % 100 == 0) {
          XMapWindow(display, probe);
          XSync(display, False);
        }
        return viewable(display, probe) && parentOf(display, probe) != root;
      },
      seconds(30));
  XDestroyWindow(display, probe);
  XSync(display, False);
  if (!managed) {
    throw std::runtime_error("openbox did not start: " + windowManager_->err());
  }
}

XDisplay::~XDisplay() {
  if (display_ != nullptr) {
    XCloseDisplay(asDisplay(display_));
  }
  if (windowManager_) {
    windowManager_->signal(SIGTERM);
    windowManager_->waitForExit(seconds(10));
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  server_->signal(SIGTERM);
  server_->waitForExit(seconds(10));
}

std::vector<unsigned long> XDisplay::windows(const std::string& title) {
  Display* display = asDisplay(display_);
  std::vector<unsigned long> found;
  std::function<void(Window)> visit = [&](Window parent) {
    for (const Window child : children(display, parent)) {
      if (windowTitle(display, child) == title && viewable(display, child)) {
        found.push_back(child);
      }
      visit(child);
    }
  };
  visit(DefaultRootWindow(display));
  return found;
}

std::optional<unsigned long> XDisplay::waitForWindow(const std::string& title,
                                                     std::chrono::milliseconds limit) {
  std::optional<unsigned long> found;
  pollUntil(
      [&] {
        const std::vector<unsigned long> all = windows(title);
        if (!all.empty()) {
          found = all.front();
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

std::pair<std::string, std::string> XDisplay::windowClass(unsigned long window) {
  XClassHint hint{};
  std::pair<std::string, std::string> names;
  if (XGetClassHint(asDisplay(display_), window, &hint) != 0) {
    names = {hint.res_name != nullptr ? hint.res_name : "",
             hint.res_class != nullptr ? hint.res_class : ""};
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  return names;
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

std::vector<unsigned long> XDisplay::topLevels() {
  Display* display = asDisplay(display_);
  std::vector<unsigned long> mapped;
  for (const Window child : children(display, DefaultRootWindow(display))) {
    if (viewable(display, child)) {
      mapped.push_back(child);
    }
  }
  return mapped;
}

bool XDisplay::focus(unsigned long window) {
  Display* display = asDisplay(display_);
  if (windowManager_) {
    // Source 2: a pager or a user's action, which the window manager obeys.
    askWindowManager(display, window, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
  } else {
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
  }
  return pollUntil(
      [&] {
        Window focused = 0;
        int revert = 0;
        XGetInputFocus(display, &focused, &revert);
        // The focus may sit on the window itself or on a window inside it.
        for (Window at = focused; at != 0 && at != DefaultRootWindow(display);
             at = parentOf(display, at)) {
          if (at == window) {
            return true;
          }
        }
        return false;
      },
      seconds(30));
}

void XDisplay::typeKeys(const std::vector<std::string>& keys) {
  Display* display = asDisplay(display_);
  std::vector<KeyCode> codes;
  codes.reserve(keys.size());
  for (const std::string& name : keys) {
    codes.push_back(XKeysymToKeycode(display, XStringToKeysym(name.c_str())));
  }
  for (const KeyCode code : codes) {
    XTestFakeKeyEvent(display, code, True, CurrentTime);
  }
  for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
    XTestFakeKeyEvent(display, *code, False, CurrentTime);
  }
  XSync(display, False);
}

void XDisplay::pressKey(unsigned long window, const char* keyName) {
  focus(window);
  typeKeys({keyName});
}

void XDisplay::click(unsigned long window, int x, int y, unsigned button) {
  Display* display = asDisplay(display_);
  int rootX = 0;
  int rootY = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
  XTestFakeMotionEvent(display, DefaultScreen(display), rootX, rootY, CurrentTime);
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  XSync(display, False);
}

bool XDisplay::moveWindow(unsigned long window, int x, int y) {
  Display* display = asDisplay(display_);
  // Gravity 1 (north west), x and y given (bits 8 and 9), from a user (source 2).
  askWindowManager(display, window, "_NET_MOVERESIZE_WINDOW",
                   {1 | (1 << 8) | (1 << 9) | (2 << 12), x, y, 0, 0});
  return pollUntil(
      [&] {
        int rootX = 0;
        int rootY = 0;
        Window child = 0;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &rootX, &rootY,
                              &child);
        // The frame stands at x, y; the window inside it, a border and a title lower.
        return rootX >= x && rootX < x + 40 && rootY >= y && rootY < y + 60;
      },
      seconds(30));
}

void XDisplay::closeByWindowManager(unsigned long window) {
  // The window manager answers with WM_DELETE_WINDOW, as for its close button.
  askWindowManager(asDisplay(display_), window, "_NET_CLOSE_WINDOW", {CurrentTime, 2});
}

unsigned long XDisplay::openWindow(const std::string& title, int width, int height, int x, int y) {
  Display* display = asDisplay(display_);
  const int screen = DefaultScreen(display);
  const Window window = XCreateSimpleWindow(
      display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
      static_cast<unsigned>(height), 0, BlackPixel(display, screen), WhitePixel(display, screen));
  XStoreName(display, window, title.c_str());
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = width;
  hints.height = height;
  XSetWMNormalHints(display, window, &hints);
  XMapWindow(display, window);
  XSync(display, False);
  pollUntil([&] { return viewable(display, window); }, seconds(30));
  return window;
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
