/*
 * Runs a private headless sway and works it from outside through short-lived tools: swaymsg for
 * the window tree and commands, wtype for keys, grim for pixels. Each of them, like sway itself
 * and the programs under test, goes through launch, which gives it a bare environment and, under
 * root, another user. The constructor's order matters: sway has to be up and have told its display
 * names and IPC socket before session() is complete, and the tools depend on that. Window state is
 * asked of sway anew at each call, not kept.
 */
#include "support/sway_desktop.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/compositor_desktop.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How often sway is asked while a test waits for it.
constexpr milliseconds kAskEvery{50};

using Json = nlohmann::json;

// What swaymsg printed, or null where it printed no JSON.
Json parse(const std::string& text) {
  // With exceptions off, bad input gives a discarded value, which is neither object nor array, so
  // eachObject visits nothing and command answers false.
  return Json::parse(text, nullptr, false);
}

// Calls visit for node and every object within it, depth first.
template <typename Visit>
void eachObject(const Json& node, Visit visit) {
  if (node.is_object()) {
    visit(node);
  }
  // Arrays count as structured as well, which is how the walk gets through sway's lists of child
  // nodes; the visit above is for objects alone.
  if (node.is_structured()) {
    for (const Json& item : node) {
      eachObject(item, visit);
    }
  }
}

// The form that grim's -g takes: 10, 20, 640, 480 becomes "10,20 640x480".
std::string geometry(int x, int y, int width, int height) {
  return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" +
         std::to_string(height);
}

}  // namespace

SwayDesktop::SwayDesktop(SwaySettings settings)
    : settings_(settings), uid_(getuid()), gid_(getgid()), folder_(temporaryFolder("sway")) {
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
      throw std::runtime_error("sway does not run as root, and there is no user nobody");
    }
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    // sway and the programs create their sockets and files in this folder, which they could not do
    // in one that root owns.
    if (chown(folder_.c_str(), uid_, gid_) != 0) {
      throw std::runtime_error("cannot hand " + folder_ + " to nobody");
    }
  }
  // The compositor writes its sockets' names where the test finds them.
  const std::string config = folder_ + "/config";
  // The names are written to names.new and then renamed, so once names exists it is complete.
  // XDG_RUNTIME_DIR is folder_ here, as launch sets it. The stream is a temporary, closed at the
  // end of this statement and so before sway reads the file.
  std::ofstream(config) << "xwayland enable\n"
                        << "output HEADLESS-1 resolution " << settings.width << "x"
                        << settings.height << " position 0 0 scale " << settings.scale << "\n"
                        << "exec sh -c 'echo \"$WAYLAND_DISPLAY $DISPLAY\" > \"$XDG_RUNTIME_DIR/"
                           "names.new\" && mv \"$XDG_RUNTIME_DIR/names.new\" "
                           "\"$XDG_RUNTIME_DIR/names\"'\n";
  // When root wrote the config, nobody must still be able to read it, whatever the umask.
  chmod(config.c_str(), 0644);
  // No real screen or input device is needed: the backend is headless, libinput may find no
  // devices, and pixman draws in software.
  sway_ = launch("/usr/bin/sway", {"-c", config},
                 {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
  const std::string names = folder_ + "/names";
  // The wait also ends when sway exits, so a bad start is reported at once rather than after 30
  // seconds; the second running() tells the two cases apart.
  if (!pollSlowly([&] { return access(names.c_str(), F_OK) == 0 || !sway_->running(); },
                  seconds(30), kAskEvery) ||
      !sway_->running()) {
    throw std::runtime_error("sway did not start: " + sway_->err());
  }
  // A file with "wayland-1 :0" fills both names. Without Xwayland, the second word is absent and
  // xDisplay_ stays empty, which is caught below.
  std::istringstream(readFile(names)) >> waylandDisplay_ >> xDisplay_;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    // The socket's name carries sway's process id, so it is found by its prefix.
    if (entry.path().filename().string().rfind("sway-ipc.", 0) == 0) {
      ipcSocket_ = entry.path().string();
    }
  }
  if (waylandDisplay_.empty() || xDisplay_.empty() || ipcSocket_.empty()) {
    throw std::runtime_error("sway started without a Wayland socket, Xwayland or its IPC socket (" +
                             readFile(names) + "): " + sway_->err());
  }
  // wtype's -s sleeps for that many milliseconds, nearly 25 days, and its virtual keyboard exists
  // as long as the process does.
  keyboard_ = launch("/usr/bin/wtype", {"-s", "2147483647"}, session());
  // The process running is not enough: keys can be delivered once sway lists the keyboard among
  // its inputs.
  const bool hasKeyboard = pollSlowly(
      [&] {
        bool found = false;
        eachObject(parse(run("/usr/bin/swaymsg", {"-t", "get_inputs"}).out),
                   [&](const Json& input) { found |= input.value("type", "") == "keyboard"; });
        return found;
      },
      seconds(30), kAskEvery);
  if (!hasKeyboard) {
    throw std::runtime_error("wtype's virtual keyboard did not come: " + keyboard_->err());
  }
}

SwayDesktop::~SwayDesktop() {
  // The keyboard goes first, being a client of sway, and the folder last, once sway has had up to
  // ten seconds to exit. The error code keeps remove_all from throwing out of a destructor.
  keyboard_.reset();
  sway_->signal(SIGTERM);
  sway_->waitForExit(seconds(10));
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::unique_ptr<Process> SwayDesktop::launch(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::string>& env) {
  // Nothing of the test's own environment (a desktop's DISPLAY, say) comes in,
  // but for a sanitized build's options.
  std::vector<std::string> line{"-i", "PATH=/usr/bin:/bin", "HOME=" + folder_,
                                "XDG_RUNTIME_DIR=" + folder_};
  const std::vector<std::string> sanitizers = sanitizerOptions(folder_, folder_);
  line.insert(line.end(), sanitizers.begin(), sanitizers.end());
  // env applies assignments in order, so one in the caller's env replaces a default of the same
  // name. The program must follow all of them, as env runs the first word that is not an
  // assignment.
  line.insert(line.end(), env.begin(), env.end());
  line.push_back(program);
  line.insert(line.end(), args.begin(), args.end());
  const uid_t uid = uid_;
  const gid_t gid = gid_;
  const bool change = geteuid() == 0;
  return std::make_unique<Process>(
      "/usr/bin/env", line, std::vector<std::string>{}, "/dev/null", [uid, gid, change] {
        // The order is fixed: once setuid has given up root, the groups could no longer be
        // changed. If a call fails, the child exits rather than run the program as root.
        if (change && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
          _exit(126);
        }
      });
}

std::vector<std::string> SwayDesktop::session() const {
  return {"WAYLAND_DISPLAY=" + waylandDisplay_, "DISPLAY=" + xDisplay_, "SWAYSOCK=" + ipcSocket_,
          "XDG_SESSION_TYPE=wayland"};
}

SwayDesktop::Output SwayDesktop::run(const std::string& program,
                                     const std::vector<std::string>& args) {
  auto process = launch(program, args, session());
  const auto status = process->waitForExit(seconds(30));
  // A program still running after 30 seconds gives -1, with whatever it had printed.
  return {status.value_or(-1), process->out()};
}

std::string SwayDesktop::install(const std::string& program) {
  const std::string bin = folder_ + "/bin";
  std::filesystem::create_directories(bin);
  std::string copy = bin + "/" + std::filesystem::path(program).filename().string();
  // Overwriting lets a test install the same program twice; two programs with the same file name
  // would share one copy.
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  chmod(bin.c_str(), 0755);
  chmod(copy.c_str(), 0755);
  return copy;
}

std::unique_ptr<Process> SwayDesktop::start(const std::string& program,
                                            const std::vector<std::string>& args, Platform platform,
                                            const std::vector<std::string>& extraEnv) {
  return launch(program, args, programEnvironment(session(), extraEnv, platform));
}

std::vector<SwayWindow> SwayDesktop::windows() {
  std::vector<SwayWindow> found;
  eachObject(parse(run("/usr/bin/swaymsg", {"-t", "get_tree"}).out), [&](const Json& node) {
    // Outputs and workspaces have no pid and drop out here, as do windows that are not visible,
    // such as those on a workspace not shown.
    if (!node.contains("pid") || !node["pid"].is_number() || !node.value("visible", false)) {
      return;
    }
    const Json& rect = node["rect"];
    const Json& inside = node["window_rect"];
    SwayWindow window;
    window.id = node["id"].get<long>();
    window.pid = node["pid"].get<pid_t>();
    window.title = node.value("name", "");
    window.shell = node.value("shell", "");
    window.focused = node.value("focused", false);
    // window_rect is relative to the container's rect and leaves out the borders: a container at x
    // 100 with its content at 2 puts the client's area at 102.
    window.x = rect["x"].get<int>() + inside["x"].get<int>();
    window.y = rect["y"].get<int>() + inside["y"].get<int>();
    window.width = inside["width"].get<int>();
    window.height = inside["height"].get<int>();
    found.push_back(window);
  });
  return found;
}

std::optional<SwayWindow> SwayDesktop::waitForWindow(const std::string& title, pid_t pid,
                                                     long otherThan) {
  return waitForWindowIn([this] { return windows(); }, title, pid, otherThan, kAskEvery);
}

std::optional<SwayWindow> SwayDesktop::window(long id) {
  for (const SwayWindow& window : windows()) {
    if (window.id == id) {
      return window;
    }
  }
  return std::nullopt;
}

bool SwayDesktop::command(long id, const std::string& what) {
  // For id 7 and "focus" this sends "[con_id=7] focus". sway answers with an array of results, and
  // the first one's success decides; no answer counts as refused.
  const Json reply =
      parse(run("/usr/bin/swaymsg", {"[con_id=" + std::to_string(id) + "] " + what}).out);
  return reply.is_array() && !reply.empty() && reply.front().is_object() &&
         reply.front().value("success", false);
}

bool SwayDesktop::focus(long id) {
  // sway's taking the command is only the first half; the tree is then polled until it shows the
  // window focused. A window that has gone gives no value and so ends in false after 30 seconds.
  return command(id, "focus") && pollSlowly(
                                     [&] {
                                       const auto now = window(id);
                                       return now && now->focused;
                                     },
                                     seconds(30), kAskEvery);
}

void SwayDesktop::typeKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> args;
  for (const std::string& key : keys) {
    args.insert(args.end(), {"-P", key});
  }
  // For Control_L and q the arguments become -P Control_L -P q -p q -p Control_L. They go to a
  // single wtype, so the first key is still down when the second is pressed.
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
    args.insert(args.end(), {"-p", *key});
  }
  run("/usr/bin/wtype", args);
}

std::optional<Capture> SwayDesktop::capture() {
  return parsePpm(run("/usr/bin/grim", {"-t", "ppm", "-"}).out);
}

std::optional<Capture> SwayDesktop::capture(long id) {
  // A window may still move once it has grown to its size.
  const auto window = this->window(id);
  if (!window) {
    return std::nullopt;
  }
  // The geometry is in logical pixels, while grim draws at the output's scale: at scale 2, a
  // 640x480 window gives a picture of 1280x960.
  return parsePpm(
      run("/usr/bin/grim",
          {"-t", "ppm", "-g", geometry(window->x, window->y, window->width, window->height), "-"})
          .out);
}

std::unique_ptr<Desktop> swayDesktop(Platform platform) {
  return std::make_unique<CompositorDesktop<SwayDesktop, SwayWindow>>(platform);
}
