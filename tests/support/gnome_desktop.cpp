/*
 * Runs a headless GNOME Shell as the user nobody, in network and mount namespaces that a holder
 * process keeps alive, and drives it for the tests. The constructor makes the namespaces, writes a
 * home, then starts two D-Bus daemons and the shell. Programs enter through launch, or for the
 * network alone through startOnItsNetwork, while files inside are reached through the holder's
 * root in /proc. Windows, focus, closing and keys go through eval, which runs JavaScript in the
 * shell; pictures come from its Screenshot call. Both need the extension from writeHome to be on.
 * At the end everything in the network namespace is killed, the holder last.
 */
#include "support/gnome_desktop.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/compositor_desktop.h"

namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The extension's folder, the uuid in its metadata and the entry in enabled-extensions must all be
// this same name, or the shell does not load it.
const char* const kExtension = "vc-tests@localhost";

// How often the shell is asked while a test waits for it.
constexpr milliseconds kAskEvery{100};

// The first GNOME Shell whose extensions are JavaScript modules.
constexpr int kFirstShellOfModules = 45;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// gdbus prints a reply as GVariant text: (true, 'text'), the text quoted with
// backslashes. The text itself, or nothing for a failed call.
std::optional<std::string> replyText(const std::string& printed) {
  // For (true, '[1]') the head is 8 characters long and the closing quote stands at 11, so the
  // text is [1]. The end is searched from the back, which passes over gdbus's newline and over a
  // quote and bracket inside the text.
  const std::string head = "(true, '";
  const auto end = printed.rfind("')");
  // The last test catches a reply of (true, ') alone, where one quote would serve as both the
  // opening and the closing one: end is 7, before the head's 8.
  if (printed.rfind(head, 0) != 0 || end == std::string::npos || end < head.size()) {
    return std::nullopt;
  }
  std::string text;
  for (std::size_t at = head.size(); at < end; ++at) {
    // A backslash is dropped and the character after it kept as it is, so an escaped quote or
    // backslash comes out as itself.
    if (printed[at] == '\\' && at + 1 < end) {
      ++at;
    }
    text += printed[at];
  }
  return text;
}

// Every window of the shell's with what the tests look at, as JSON.
const char* const kWindowsScript = R"(
const {Meta, Shell} = imports.gi;
const tracker = Shell.WindowTracker.get_default();
const area = r => ({x: r.x, y: r.y, width: r.width, height: r.height});
global.get_window_actors()
  .filter(a => a.visible && a.meta_window.get_window_type() === Meta.WindowType.NORMAL)
  .map(a => {
    const w = a.meta_window;
    const frame = w.get_frame_rect();
    const app = tracker.get_window_app(w);
    return {id: w.get_id(), pid: w.get_pid(), title: w.get_title() || '',
            xwayland: w.get_client_type() === Meta.WindowClientType.X11,
            focused: w.has_focus(), app: app ? app.get_id() || '' : '',
            client: area(w.frame_rect_to_client_rect(frame)), frame: area(frame)};
  })
)";

// The shell's major version, as 43 or 48, from its --version ("GNOME Shell 48.7").
int shellVersion() {
  // Asked outside the namespaces, as no session is needed for it and writeHome has to know the
  // answer before there is one.
  Process shell("/usr/bin/gnome-shell", {"--version"});
  shell.waitForExit(seconds(30));
  const std::string said = shell.out();
  const std::string head = "GNOME Shell ";
  const auto at = said.find(head);
  if (at == std::string::npos) {
    throw std::runtime_error("gnome-shell --version says '" + said + "', not its version");
  }
  // atoi stops at the first character that is not a digit, here the dot, so whatever follows the
  // major version does not matter.
  return std::atoi(said.c_str() + at + head.size());
}

// The extension turns the shell's unsafe mode on, which opens its Eval and
// Screenshot calls to a caller like the tests. From GNOME 45 on an extension
// is a module whose default export is its class; before, a script with init().
std::string extensionScript(int version) {
  if (version >= kFirstShellOfModules) {
    return "export default class {\n"
           "  enable() { global.context.unsafe_mode = true; }\n"
           "  disable() {}\n"
           "}\n";
  }
  return "function init() {\n"
         "  return {enable() { global.context.unsafe_mode = true; }, disable() {}};\n"
         "}\n";
}

// A missing member counts as 0, and capture(id) turns down an area without width or height.
Area areaOf(const Json& json) {
  return {json.value("x", 0), json.value("y", 0), json.value("width", 0), json.value("height", 0)};
}

}  // namespace

// folder_ is a path in the holder's own /tmp, as programs in there see it; this process has to go
// through hostPath to reach it.
GnomeDesktop::GnomeDesktop() : uid_(getuid()), gid_(getgid()), folder_("/tmp/gnome") {
  if (geteuid() != 0) {
    throw std::runtime_error(
        "the GNOME tests run the shell in a network and mount namespace of its own, which takes "
        "root: run them as root (CI does)");
  }
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) {
    throw std::runtime_error("the shell does not run as root, and there is no user nobody");
  }
  // Set before writeHome and launch, which hand the files to these ids and switch to them.
  uid_ = nobody->pw_uid;
  gid_ = nobody->pw_gid;
  holdNamespaces();
  writeHome();
  // A start that does not come up is tried once more, from nothing.
  const std::string first = startSession();
  // startSession returns what went wrong, so an empty string means that the shell is up.
  if (first.empty()) {
    return;
  }
  stopSession();
  const std::string second = startSession();
  if (!second.empty()) {
    // A destructor does not run for an object whose constructor throws, so the processes are ended
    // here.
    stopAll();
    throw std::runtime_error(second + "\n(and the first try: " + first + ")");
  }
}

// Both unshare and the shell in it replace themselves by exec, so holder_->pid() ends up as the
// sleep itself. Its entry in /proc is the handle by which all other methods find the namespaces.
void GnomeDesktop::holdNamespaces() {
  // The namespaces' holder: a loopback that is up and a /tmp of their own.
  holder_ = std::make_unique<Process>(
      "/usr/bin/unshare",
      std::vector<std::string>{
          "--net", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
          "ip link set lo up && mount -t tmpfs -o mode=1777 tmpfs /tmp && "
          "mkdir -m 1777 /tmp/.X11-unix /tmp/.ICE-unix && "
          // The buses want a machine id, which a fresh root (mmdebstrap's)
          // leaves empty until systemd boots it.
          "if [ -f /etc/machine-id ] && [ ! -s /etc/machine-id ]; then "
          "  od -An -N16 -tx1 /dev/urandom | tr -d ' \\n' > /tmp/.machine-id && "
          "  echo >> /tmp/.machine-id && mount --bind /tmp/.machine-id /etc/machine-id; "
          "fi && echo ready && exec sleep infinity"});
  // The word ready is printed only after every mount has worked. The wait also ends when the
  // holder exits, hence the second look at whether it still runs before the failure is reported.
  if (!pollSlowly([&] { return holder_->out() == "ready\n" || !holder_->running(); }, seconds(30),
                  kAskEvery) ||
      !holder_->running()) {
    throw std::runtime_error("cannot make the shell's namespaces: " + holder_->err());
  }
}

void GnomeDesktop::writeHome() {
  // Its user's home: the extension that opens Eval and Screenshot to the
  // tests, and the settings that turn it on and skip the welcome tour.
  const std::string home = folder_ + "/home";
  const std::string extension = home + "/.local/share/gnome-shell/extensions/" + kExtension;
  // Where GLib's keyfile backend looks; the shell reads it because startSession sets
  // GSETTINGS_BACKEND=keyfile.
  const std::string settings = home + "/.config/glib-2.0/settings";
  std::filesystem::create_directories(hostPath(extension));
  std::filesystem::create_directories(hostPath(settings));
  // This becomes XDG_RUNTIME_DIR, where the shell puts its Wayland socket and Xwayland's key.
  std::filesystem::create_directories(hostPath(folder_ + "/run"));
  std::filesystem::create_directories(hostPath(folder_ + "/bin"));
  // Watched for menu entries from the shell's start.
  std::filesystem::create_directories(hostPath(home + "/.local/share/applications"));
  const int version = shellVersion();
  // The shell turns down an extension that does not name its version, so the installed one is
  // written in, as ["48"].
  writeFile(hostPath(extension + "/metadata.json"),
            std::string(R"({"uuid": ")") + kExtension +
                R"(", "name": "Tests", "description": "Eval and Screenshot for the tests",
                   "shell-version": [")" +
                std::to_string(version) + R"("]})");
  writeFile(hostPath(extension + "/extension.js"), extensionScript(version));
  writeFile(hostPath(settings + "/keyfile"),
            std::string("[org/gnome/shell]\n") + "enabled-extensions=['" + kExtension + "']\n" +
                "disable-user-extensions=false\n" + "welcome-dialog-last-shown-version='999'\n");
  // The shell's login manager code wants a system bus; this one is its own.
  writeFile(
      hostPath(folder_ + "/system.conf"),
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>system</type><listen>unix:path=" +
          folder_ +
          "/system_bus</listen>\n"
          "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
          "<allow own=\"*\"/>"
          "<allow user=\"*\"/></policy></busconfig>\n");
  // All this was written by root, but the shell runs as nobody and must be able to change it.
  // lchown would change a link itself, not what it points to.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(hostPath(folder_))) {
    if (lchown(entry.path().c_str(), uid_, gid_) != 0) {
      throw std::runtime_error("cannot hand " + entry.path().string() + " to nobody");
    }
  }
  // A runtime folder is to be open to its owner alone.
  chmod(hostPath(folder_ + "/run").c_str(), 0700);
  // The iterator above yields what is in the folder but not the folder itself, and the buses
  // create their sockets right in it.
  if (chown(hostPath(folder_).c_str(), uid_, gid_) != 0) {
    throw std::runtime_error("cannot hand the desktop's folder to nobody");
  }
}

// Returns an empty string on success, otherwise the reason. The buses come first because the shell
// connects to them as it starts, and their sockets' appearing is the sign that they are ready.
std::string GnomeDesktop::startSession() {
  systemBus_ = launch("/usr/bin/dbus-daemon",
                      {"--config-file=" + folder_ + "/system.conf", "--nofork", "--nopidfile"}, {});
  sessionBus_ = launch(
      "/usr/bin/dbus-daemon",
      {"--session", "--address=unix:path=" + folder_ + "/session_bus", "--nofork", "--nopidfile"},
      {});
  const bool busesUp = pollSlowly(
      [&] {
        return std::filesystem::exists(hostPath(folder_ + "/system_bus")) &&
               std::filesystem::exists(hostPath(folder_ + "/session_bus"));
      },
      seconds(30), kAskEvery);
  if (!busesUp) {
    return "the shell's buses did not start: " + systemBus_->err() + sessionBus_->err();
  }
  // The shell has no real screen, so the virtual monitor's size is the size of every screenshot.
  shell_ =
      launch("/usr/bin/gnome-shell", {"--headless", "--wayland", "--virtual-monitor", "1920x1080"},
             {"GSETTINGS_BACKEND=keyfile", "XDG_SESSION_TYPE=wayland"});
  // Up once the extension is on, the start is over, and the overview that
  // a session starts in is put away; then the keyboard that stays.
  bool up = false;
  // Keeps the last state seen for the failure's message; [true,false,false,false] is the one
  // waited for.
  std::string said;
  pollSlowly(
      [&] {
        said = eval(
            "[global.context.unsafe_mode, Main.layoutManager._startingUp, Main.overview.visible, "
            "Main.overview.animationInProgress]");
        // Eval answers only in unsafe mode, so "true" here also proves that the extension is on.
        // Hiding the overview is animated: one round asks for it, and a later one finds it gone
        // and its animation over.
        up = shell_->running() &&
             eval(
                 "if (!Main.layoutManager._startingUp && Main.overview.visible) "
                 "Main.overview.hide(); "
                 "!Main.layoutManager._startingUp && !Main.overview.visible && "
                 "!Main.overview.animationInProgress") == "true";
        // A shell that has died ends the wait at once instead of after 60 s.
        return up || !shell_->running();
      },
      seconds(60), kAskEvery);
  // The device hangs on the shell's global object so that it outlives this one Eval call; typeKeys
  // finds it there. Each new session needs its own.
  const bool keyboard =
      up &&
      eval(
          "const {Clutter} = imports.gi; global.vcTestKeyboard = Clutter.get_default_backend()"
          ".get_default_seat().create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);"
          " true") == "true";
  if (up && keyboard) {
    return "";
  }
  return std::string("GNOME Shell did not come up") + (up ? " with a virtual keyboard" : "") +
         " (unsafe mode, starting, overview, its animation: " +
         (said.empty() ? "no answer" : said) + "): " + shell_->err();
}

// Leaves the holder and the home as they are, so that startSession can run again without making
// them anew.
void GnomeDesktop::stopSession() {
  killAllButTheHolder();
  shell_.reset();
  sessionBus_.reset();
  systemBus_.reset();
  std::error_code ignored;
  // startSession takes these sockets' existence for running buses; ones left from the first try
  // would end its wait too early.
  std::filesystem::remove(hostPath(folder_ + "/system_bus"), ignored);
  std::filesystem::remove(hostPath(folder_ + "/session_bus"), ignored);
  // Only the contents go: the run folder keeps its owner and mode. An old Xwayland key left here
  // would be picked up by session().
  for (const auto& entry :
       std::filesystem::directory_iterator(hostPath(folder_ + "/run"), ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

GnomeDesktop::~GnomeDesktop() {
  stopAll();
}

void GnomeDesktop::stopAll() {
  // Nothing was started, or an earlier call has already stopped it all.
  if (!holder_) {
    return;
  }
  killAllButTheHolder();
  shell_.reset();
  sessionBus_.reset();
  systemBus_.reset();
  // Last, because killAllButTheHolder reads the holder's pid. The files need no removal, as the
  // tmpfs goes away with its mount namespace.
  holder_.reset();
}

void GnomeDesktop::killAllButTheHolder() {
  // The shell, its Xwayland and every program on the desktop live in the
  // holder's network namespace: they all end with it.
  struct stat ours {};
  const std::string ns = "/proc/" + std::to_string(holder_->pid()) + "/ns/net";
  // Without the holder's entry there is nothing to compare the other processes with.
  if (stat(ns.c_str(), &ours) != 0) {
    return;
  }
  // One pass is not enough: a program may fork between the listing and its kill, and a killed one
  // takes a moment to go. The rounds stop once a pass finds none, or after 50, about 5 s of
  // waiting.
  for (int round = 0; round < 50; ++round) {
    bool any = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      // Only the all-digit names in /proc are processes; this also keeps std::stol from meeting a
      // name it cannot convert.
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      struct stat theirs {};
      const auto pid = static_cast<pid_t>(std::stol(name));
      // Inode and device together identify a namespace. A process that ended since the listing
      // fails the stat and is passed over. Servers from startOnItsNetwork match too, as they share
      // this network.
      if (pid != holder_->pid() && stat((entry.path() / "ns/net").c_str(), &theirs) == 0 &&
          theirs.st_ino == ours.st_ino && theirs.st_dev == ours.st_dev) {
        kill(pid, SIGKILL);
        any = true;
      }
    }
    if (!any) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// Turns a path inside the namespace into one that this process can open: with holder 4242,
// /tmp/gnome/run becomes /proc/4242/root/tmp/gnome/run. The path must be absolute, since it is
// simply appended.
std::string GnomeDesktop::hostPath(const std::string& path) const {
  return "/proc/" + std::to_string(holder_->pid()) + "/root" + path;
}

std::vector<std::string> GnomeDesktop::session() const {
  std::vector<std::string> env{"WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland",
                               "XDG_CURRENT_DESKTOP=GNOME", "DISPLAY=:0"};
  // Xwayland's clients need the shell's key to it.
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator(hostPath(folder_ + "/run"), ignored)) {
    const std::string name = entry.path().filename().string();
    // The file's name ends differently each time, so it is looked up by its beginning. The
    // variable gets the path as the program inside sees it, not the host's.
    if (name.rfind(".mutter-Xwaylandauth.", 0) == 0) {
      env.push_back("XAUTHORITY=" + folder_ + "/run/" + name);
    }
  }
  return env;
}

std::unique_ptr<Process> GnomeDesktop::launch(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& env, bool asUser) {
  // Nothing of the test's own environment comes in.
  // The installed programs are on the path, as a menu entry wants them.
  std::vector<std::string> line{"-i",
                                "PATH=" + folder_ + "/bin:/usr/bin:/bin",
                                "HOME=" + folder_ + "/home",
                                "XDG_RUNTIME_DIR=" + folder_ + "/run",
                                "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + folder_ + "/system_bus",
                                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder_ + "/session_bus"};
  // Both names of the same folder are passed: the one that works from here and the one that works
  // inside.
  const std::vector<std::string> sanitizers = sanitizerOptions(hostPath(folder_), folder_);
  line.insert(line.end(), sanitizers.begin(), sanitizers.end());
  // env takes assignments up to the first word without an equals sign, so the program has to
  // follow them all. For a name given twice the later one wins, which lets the caller's values
  // override those above.
  line.insert(line.end(), env.begin(), env.end());
  line.push_back(program);
  line.insert(line.end(), args.begin(), args.end());
  const std::string holder = "/proc/" + std::to_string(holder_->pid());
  // Local copies, so that the lambda holds the values themselves; naming the members in it would
  // capture this instead.
  const uid_t uid = uid_;
  const gid_t gid = gid_;
  return std::make_unique<Process>(
      "/usr/bin/env", line, std::vector<std::string>{}, "/dev/null", [=] {
        // All three are opened before the first setns, because the holder's /proc path need not
        // lead anywhere once the mount namespace has changed. O_CLOEXEC keeps them from the
        // program.
        const int netFd = open((holder + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        const int mntFd = open((holder + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        // Entering a mount namespace moves the root to the namespace's own;
        // the holder's may be a chroot's (as in CI's clean root), as nsenter
        // --root knows.
        const int rootFd = open((holder + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (netFd < 0 || mntFd < 0 || rootFd < 0 || setns(netFd, CLONE_NEWNET) != 0 ||
            setns(mntFd, CLONE_NEWNS) != 0 || fchdir(rootFd) != 0 || chroot(".") != 0 ||
            chdir("/") != 0) {
          // Status 125 stands for failing to enter the namespaces, 126 for failing to give up
          // root, so the two can be told apart.
          _exit(125);
        }
        // The order matters: once setuid has given up root, the groups can no longer be changed.
        // It also has to come after setns and chroot, which need root. Any failure ends the child
        // before the program could run with root's rights.
        if (asUser && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
          _exit(126);
        }
      });
}

// Returns the value of the script's last expression as JSON text, or an empty string for any
// failure. Callers that compare with "true" therefore treat a call that failed like a condition
// that does not hold yet.
std::string GnomeDesktop::eval(const std::string& script) {
  auto call = launch("/usr/bin/gdbus",
                     {"call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                      "/org/gnome/Shell", "--method", "org.gnome.Shell.Eval", script},
                     session());
  call->waitForExit(seconds(30));
  return replyText(call->out()).value_or("");
}

// Returns the path inside the namespace, fit for start and launch but not for opening from here.
// The copy is needed because the holder's /tmp is its own, and nobody may be unable to reach the
// build folder.
std::string GnomeDesktop::install(const std::string& program) {
  std::string copy = folder_ + "/bin/" + std::filesystem::path(program).filename().string();
  std::filesystem::copy_file(program, hostPath(copy),
                             std::filesystem::copy_options::overwrite_existing);
  chmod(hostPath(copy).c_str(), 0755);
  return copy;
}

void GnomeDesktop::installMenuEntry(const std::string& path) {
  const std::string folder = folder_ + "/home/.local/share/applications";
  const std::string name = std::filesystem::path(path).filename().string();
  std::filesystem::copy_file(path, hostPath(folder + "/" + name),
                             std::filesystem::copy_options::overwrite_existing);
  // The copy belongs to root, so it must be readable by others for the shell to read it.
  chmod(hostPath(folder + "/" + name).c_str(), 0644);
  // The shell reads a new entry when it looks again.
  pollSlowly(
      [&] {
        return eval("imports.gi.Shell.AppSystem.get_default().lookup_app('" + name +
                    "') !== null") == "true";
      },
      seconds(30), kAskEvery);
}

std::unique_ptr<Process> GnomeDesktop::start(const std::string& program,
                                             const std::vector<std::string>& args,
                                             Platform platform,
                                             const std::vector<std::string>& extraEnv) {
  // session() is built anew for each start, so an Xwayland key written since the last one is
  // found.
  return launch(program, args, programEnvironment(session(), extraEnv, platform));
}

// No ids are changed either, so the program runs as the test's own user.
std::unique_ptr<Process> GnomeDesktop::startOnItsNetwork(const std::string& program,
                                                         const std::vector<std::string>& args) {
  // Only the network: the program sees the test's own /tmp.
  const std::string net = "/proc/" + std::to_string(holder_->pid()) + "/ns/net";
  return std::make_unique<Process>(program, args, std::vector<std::string>{}, "/dev/null", [net] {
    const int fd = open(net.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      _exit(125);
    }
  });
}

std::vector<GnomeWindow> GnomeDesktop::windows() {
  std::vector<GnomeWindow> found;
  // Parsing is told not to throw: the empty string of a failed eval gives a value that is no
  // array, hence an empty list, and those who poll simply ask again.
  const Json all = Json::parse(eval(kWindowsScript), nullptr, false);
  if (!all.is_array()) {
    return found;
  }
  for (const Json& each : all) {
    GnomeWindow window;
    window.id = each.value("id", 0UL);
    window.pid = each.value("pid", 0);
    window.title = each.value("title", "");
    window.xwayland = each.value("xwayland", false);
    window.focused = each.value("focused", false);
    window.app = each.value("app", "");
    // client is the window's content, which capture(id) cuts out; frame is the shell's rectangle
    // around it.
    window.client = areaOf(each["client"]);
    window.frame = areaOf(each["frame"]);
    found.push_back(window);
  }
  return found;
}

std::optional<GnomeWindow> GnomeDesktop::waitForWindow(const std::string& title, pid_t pid,
                                                       unsigned long otherThan) {
  // The lambda asks the shell for a fresh list in every round, as a window may get its title only
  // after it has appeared.
  return waitForWindowIn([this] { return windows(); }, title, pid, static_cast<WindowId>(otherThan),
                         kAskEvery);
}

std::optional<GnomeWindow> GnomeDesktop::window(unsigned long id) {
  for (const GnomeWindow& window : windows()) {
    if (window.id == id) {
      return window;
    }
  }
  return std::nullopt;
}

bool GnomeDesktop::focus(unsigned long id) {
  // Activation is asked for once and then waited for. An id that no window has activates nothing,
  // and the wait ends with false after 30 s.
  eval("global.get_window_actors().map(a => a.meta_window).filter(w => w.get_id() == " +
       std::to_string(id) + ").forEach(w => w.activate(global.get_current_time())); true");
  return pollSlowly(
      [&] {
        const auto now = window(id);
        return now && now->focused;
      },
      seconds(30), kAskEvery);
}

// True when exactly one window had the id and was asked to close. It does not wait for the window
// to go, as the program may still take its time or refuse.
bool GnomeDesktop::close(unsigned long id) {
  return eval(
             "const found = global.get_window_actors().map(a => a.meta_window)"
             ".filter(w => w.get_id() == " +
             std::to_string(id) +
             "); found.forEach(w => w.delete(global.get_current_time())); found.length") == "1";
}

// For Control_L and q the shell gets Control_L down, q down, q up, Control_L up, so that the
// modifier is held around the key. The names must be ones that Clutter has a KEY_ constant for.
void GnomeDesktop::typeKeys(const std::vector<std::string>& keys) {
  std::string script =
      "const {Clutter, GLib} = imports.gi; const k = global.vcTestKeyboard; const keys = [";
  for (const std::string& key : keys) {
    script += "Clutter.KEY_" + key + ",";
  }
  script +=
      "]; keys.forEach(key => k.notify_keyval(GLib.get_monotonic_time(), key, "
      "Clutter.KeyState.PRESSED)); keys.reverse().forEach(key => k.notify_keyval("
      "GLib.get_monotonic_time(), key, Clutter.KeyState.RELEASED)); true";
  eval(script);
}

std::optional<Capture> GnomeDesktop::capture() {
  // A new number for each shot, so a call that fails cannot be mistaken for an earlier picture.
  const std::string shot = folder_ + "/shot-" + std::to_string(++shots_) + ".png";
  auto call = launch("/usr/bin/gdbus",
                     {"call", "--session", "--dest", "org.gnome.Shell.Screenshot", "--object-path",
                      "/org/gnome/Shell/Screenshot", "--method",
                      "org.gnome.Shell.Screenshot.Screenshot", "false", "false", shot},
                     session());
  call->waitForExit(seconds(30));
  // The shell was given the path inside the namespace, and the same file is read here through
  // hostPath. IMREAD_COLOR yields three bytes a pixel in blue, green, red order, just as Capture
  // keeps them; a missing file yields an empty image.
  const cv::Mat image = cv::imread(hostPath(shot), cv::IMREAD_COLOR);
  std::filesystem::remove(hostPath(shot));
  // The pixels are copied below as one block, which holds only when no padding lies between the
  // rows.
  if (image.empty() || !image.isContinuous()) {
    return std::nullopt;
  }
  Capture capture;
  capture.width = image.cols;
  capture.height = image.rows;
  capture.bgr.assign(image.data, image.data + image.total() * image.elemSize());
  return capture;
}

std::optional<Capture> GnomeDesktop::capture(unsigned long id) {
  const auto window = this->window(id);
  const auto screen = capture();
  if (!window || !screen) {
    return std::nullopt;
  }
  const Area& area = window->client;
  // A window partly off the screen gives nothing rather than a cut picture, and no read goes past
  // the screen's pixels: at x 1000 a width of 960 would end at 1960, beyond 1920.
  if (area.x < 0 || area.y < 0 || area.width <= 0 || area.height <= 0 ||
      area.x + area.width > screen->width || area.y + area.height > screen->height) {
    return std::nullopt;
  }
  Capture part;
  part.width = area.width;
  part.height = area.height;
  for (int y = 0; y < area.height; ++y) {
    // at() steps by the screen's width while the copied length is the part's own stride, so a
    // window 960 wide takes 2880 bytes from each screen row.
    const unsigned char* row = screen->at(area.x, area.y + y);
    part.bgr.insert(part.bgr.end(), row, row + part.stride());
  }
  return part;
}

Area GnomeDesktop::workArea() {
  // The parentheses make JavaScript read the braces as an object and not as a block. A failed call
  // gives an empty Area.
  const Json area = Json::parse(eval("const a = Main.layoutManager.getWorkAreaForMonitor(0); "
                                     "({x: a.x, y: a.y, width: a.width, height: a.height})"),
                                nullptr, false);
  return area.is_object() ? areaOf(area) : Area{};
}

std::string GnomeDesktop::log() const {
  // There is no shell before the first start or after a stop, and then nothing to tell.
  return shell_ ? shell_->err() : std::string();
}

std::unique_ptr<Desktop> gnomeDesktop(Platform platform) {
  // CompositorDesktop holds the driver by value, so each call brings up a shell of its own and
  // passes on what the GnomeDesktop constructor throws.
  return std::make_unique<CompositorDesktop<GnomeDesktop, GnomeWindow>>(platform);
}
