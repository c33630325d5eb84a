/*
 * Runs the viewer against a frame server on five desktops and reports its speed, CPU, first frame
 * and memory. onBareXvfb and onCompositor bring a desktop up and describe it to measureOn as a
 * MeasuredDesktop, a set of callbacks that start the server, start the viewer and read the pattern
 * off the screen. measureOn thus holds the one timing procedure, and the desktop must outlive its
 * call. measureDesktops repeats all five for each round, medianOf reduces the rounds to one run
 * per desktop, and desktopsSection prints them as table rows.
 */
#include "desktops.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "measure.h"
#include "support/capture.h"
#include "support/gnome_desktop.h"
#include "support/sway_desktop.h"
#include "support/x_display.h"

namespace {

// The CPU of pid and of its children, in seconds: sway starts Xwayland.
double familyCpuSeconds(pid_t pid) {
  // The total covers the process and its direct children, not their children. A child that has
  // exited is no longer listed, so its time is missing from a later reading.
  double total = cpuSeconds(pid);
  DIR* proc = opendir("/proc");
  for (dirent* entry = proc != nullptr ? readdir(proc) : nullptr; entry != nullptr;
       entry = readdir(proc)) {
    // Names that are not numbers turn into 0 and are skipped, which leaves the process folders.
    const pid_t child = std::atoi(entry->d_name);
    if (child <= 0) {
      continue;
    }
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    // After the last parenthesis come a space, the state letter, a space and then the parent's id,
    // hence 4 characters on. Searching from the end copes with a program name that holds a
    // parenthesis.
    if (close != std::string::npos && std::atoi(text.c_str() + close + 4) == pid) {
      total += cpuSeconds(child);
    }
  }
  if (proc != nullptr) {
    closedir(proc);
  }
  return total;
}

// How the run reaches one desktop: the frame server where the viewer finds
// it, the viewer, and the pattern's number on show in its window.
struct MeasuredDesktop {
  std::string name;
  pid_t display;  // the display server, whose children count with it
  std::function<std::unique_ptr<Process>(const std::vector<std::string>&)> server;
  std::function<std::unique_ptr<Process>()> viewer;
  // Empty as long as no pattern can be read from the window; measureOn takes the first value as
  // the first frame on the screen.
  std::function<std::optional<unsigned>()> shown;
};

// One viewer run on a desktop: started, timed to its first frame on the
// screen, warmed up, measured, stopped.
DesktopRun measureOn(const MeasuredDesktop& desktop, const Settings& settings) {
  DesktopRun run;
  run.desktop = desktop.name;
  char logPath[] = "/tmp/vc-bench-desktop-XXXXXX";
  // mkstemp creates the file and fills in its name; the descriptor is closed at once because the
  // server is given the path.
  close(mkstemp(logPath));
  std::unique_ptr<Process> server =
      desktop.server({"--fps", "30", "--quiet", "--frame-log", logPath});
  // The viewer starts only once the server listens, so the server's own start is not part of
  // firstFrameMs.
  if (!server->waitForErr("listening on", std::chrono::seconds(30))) {
    run.problem = "the frame server did not start";
    return run;
  }
  // Taken before the viewer's process is made, so the first frame's time includes starting the
  // program.
  const auto started = Clock::now();
  std::unique_ptr<Process> client = desktop.viewer();
  if (!pollUntil([&] { return desktop.shown().has_value(); }, std::chrono::seconds(30))) {
    // The figures stay at zero, and control still reaches the stops below, so neither process nor
    // the log is left behind.
    run.problem = "no frame on the screen: " + client->err().substr(0, 300);
  } else {
    run.firstFrameMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    pause(settings.warmup);
    const auto begin = Clock::now();
    const double viewer0 = cpuSeconds(client->pid());
    const double display0 = familyCpuSeconds(desktop.display);
    // Frames are counted as entries in the server's log; entries from the warm-up are taken off
    // below.
    const std::size_t frames0 = readFrameLog(logPath).at.size();
    pause(settings.measure);
    const double frames = static_cast<double>(readFrameLog(logPath).at.size() - frames0);
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    run.rssMb = procMegabytes(client->pid(), "status", "VmRSS:");
    run.pssMb = procMegabytes(client->pid(), "smaps_rollup", "Pss:");
    // Guards the divisions. For example, 300 frames in 10 s with 0.6 s of viewer CPU give 30
    // frames/s and 2 ms a frame.
    if (frames > 0) {
      run.fps = frames / elapsed;
      run.viewerMsPerFrame = (cpuSeconds(client->pid()) - viewer0) * 1000 / frames;
      run.displayMsPerFrame = (familyCpuSeconds(desktop.display) - display0) * 1000 / frames;
    }
  }
  // The viewer stops first, while its server is still there, and the log is removed once the
  // server that was given it has been stopped.
  stop(*client);
  stop(*server);
  unlink(logPath);
  return run;
}

std::string serverBinary(const Settings& settings) {
  return settings.binaries + "/tools/frame-server/frame-server";
}

// Turns an exception into a run with zero figures and its message, so a desktop that cannot be
// started becomes a row with a problem instead of ending the benchmark.
DesktopRun failed(const std::string& name, const std::exception& why) {
  DesktopRun run;
  run.desktop = name;
  run.problem = why.what();
  return run;
}

DesktopRun onBareXvfb(const std::string& viewer, const Settings& settings) {
  XDisplay display;
  const std::string runtime = temporaryFolder("bench-runtime");
  const auto shown = [&]() -> std::optional<unsigned> {
    // The loop returns at the first window with the title. A failed capture, or one without a
    // readable pattern, gives nothing, and measureOn polls again.
    for (const unsigned long window : display.windows(kWindowTitle)) {
      const auto capture = display.capture(window);
      return capture ? patternNumber(*capture) : std::nullopt;
    }
    return std::nullopt;
  };
  DesktopRun run = measureOn(
      {"bare Xvfb", display.serverPid(),
       [&](const std::vector<std::string>& args) {
         return std::make_unique<Process>(serverBinary(settings), args);
       },
       [&] {
         return std::make_unique<Process>(
             viewer, std::vector<std::string>{},
             std::vector<std::string>{display.environment(), "XDG_RUNTIME_DIR=" + runtime});
       },
       shown},
      settings);
  rmdir(runtime.c_str());
  return run;
}

// A compositor's driver (SwayDesktop, GnomeDesktop) with its windows (Window).
template <typename Compositor, typename Window>
DesktopRun onCompositor(const std::string& name, Platform platform, const std::string& viewer,
                        const Settings& settings) {
  try {
    // Declared ahead of the callbacks, which refer to it, and destroyed after measureOn has
    // returned; an error while it starts is caught below.
    Compositor desktop;
    const std::string copy = desktop.install(viewer);
    // Shared by two callbacks: the one that starts the viewer sets it, and shown compares windows
    // with it. measureOn starts the viewer before it first polls, so the comparison uses the new
    // process.
    pid_t pid = 0;
    const auto shown = [&]() -> std::optional<unsigned> {
      for (const Window& window : desktop.windows()) {
        // The title alone could match another window, so the window must also belong to the
        // process just started.
        if (window.title == kWindowTitle && window.pid == pid) {
          const auto capture = desktop.capture(window.id);
          return capture ? patternNumber(*capture) : std::nullopt;
        }
      }
      return std::nullopt;
    };
    return measureOn({name, desktop.pid(),
                      [&](const std::vector<std::string>& args) {
                        return desktop.startOnItsNetwork(serverBinary(settings), args);
                      },
                      [&] {
                        auto client = desktop.start(copy, {}, platform);
                        pid = client->pid();
                        return client;
                      },
                      shown},
                     settings);
  } catch (const std::exception& why) {
    return failed(name, why);
  }
}

// The median of each figure over the rounds, with the last problem said.
DesktopRun medianOf(const std::vector<DesktopRun>& rounds) {
  // Takes the desktop's name from the first round, so there must be at least one. Failed rounds
  // enter the medians as zeros: rates of 30, 0 and 30 give 30.
  DesktopRun median = rounds.front();
  std::vector<double> fps;
  std::vector<double> viewerMs;
  std::vector<double> displayMs;
  std::vector<double> firstMs;
  std::vector<double> rss;
  std::vector<double> pss;
  for (const DesktopRun& run : rounds) {
    fps.push_back(run.fps);
    viewerMs.push_back(run.viewerMsPerFrame);
    displayMs.push_back(run.displayMsPerFrame);
    firstMs.push_back(run.firstFrameMs);
    rss.push_back(run.rssMb);
    pss.push_back(run.pssMb);
    // A round without a problem keeps the earlier text, so one failed round shows in the table
    // even if later ones went well.
    median.problem = run.problem.empty() ? median.problem : run.problem;
  }
  median.fps = percentile(fps, 0.5);
  median.viewerMsPerFrame = percentile(viewerMs, 0.5);
  median.displayMsPerFrame = percentile(displayMs, 0.5);
  median.firstFrameMs = percentile(firstMs, 0.5);
  median.rssMb = percentile(rss, 0.5);
  median.pssMb = percentile(pss, 0.5);
  return median;
}

}  // namespace

std::vector<DesktopRun> measureDesktops(const Settings& settings) {
  const std::string viewer = settings.binaries + "/video-client";
  // One list for each desktop, in the order of the table's rows.
  std::vector<std::vector<DesktopRun>> rounds(5);
  // Each round visits all five desktops, so a change in the machine's load over the run touches
  // them alike.
  for (int round = 0; round < settings.rounds; ++round) {
    rounds[0].push_back(onBareXvfb(viewer, settings));
    rounds[1].push_back(onCompositor<SwayDesktop, SwayWindow>(
        "sway, native Wayland", Platform::kWayland, viewer, settings));
    rounds[2].push_back(onCompositor<SwayDesktop, SwayWindow>("sway, Xwayland", Platform::kXwayland,
                                                              viewer, settings));
    rounds[3].push_back(onCompositor<GnomeDesktop, GnomeWindow>(
        "GNOME Shell, native Wayland", Platform::kWayland, viewer, settings));
    rounds[4].push_back(onCompositor<GnomeDesktop, GnomeWindow>(
        "GNOME Shell, Xwayland", Platform::kXwayland, viewer, settings));
  }
  std::vector<DesktopRun> runs;
  runs.reserve(rounds.size());
  for (const auto& one : rounds) {
    runs.push_back(medianOf(one));
  }
  return runs;
}

std::string desktopsSection(const std::vector<DesktopRun>& runs) {
  std::string md =
      "\n## Desktops\n\nvideo-client at 30 frames/s (the test pattern) on five kinds of "
      "desktop in the same run. The display server's CPU is Xvfb's, or the compositor's with "
      "its Xwayland. The first frame is the time from the viewer's start to the pattern on the "
      "screen, as the desktop's own screen capture sees it (a capture takes up to 100 ms on "
      "GNOME). Memory is the viewer's once it runs.\n\n" +
      tableHeading({"desktop", "frames/s", "viewer CPU ms/frame", "display server CPU ms/frame",
                    "first frame ms", "RSS MB", "PSS MB"});
  for (const DesktopRun& run : runs) {
    // The cells must follow the order of the heading above. A problem is added after the row's
    // figures, which may be zeros or medians of the rounds that worked.
    md += tableRow(
        {run.desktop, fixed(run.fps, 1), fixed(run.viewerMsPerFrame), fixed(run.displayMsPerFrame),
         fixed(run.firstFrameMs, 0), fixed(run.rssMb, 1), fixed(run.pssMb, 1)},
        run.problem.empty() ? "" : " " + run.problem);
  }
  return md;
}
