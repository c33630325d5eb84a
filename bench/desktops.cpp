/*
 * Measures the same viewer on five desktops, one run of each per round, and reports the medians as
 * a Markdown table. A MeasuredDesktop gives measureOn three callbacks, which start the frame
 * server, start the viewer and read the pattern's number off the screen, so the timing code is the
 * same for all five. measureDesktops builds these callbacks, collects the runs in one slot per
 * desktop and reduces each slot to one row for desktopsSection. The frame rate comes from the
 * server's frame log; the screen only decides when the first frame is there.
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
  // Adds direct children only, not their own children. The sum counts from each process's start,
  // so measureOn takes the difference of two calls.
  double total = cpuSeconds(pid);
  DIR* proc = opendir("/proc");
  // If /proc can't be opened, the loop is skipped and the result is the CPU of pid alone.
  for (dirent* entry = proc != nullptr ? readdir(proc) : nullptr; entry != nullptr;
       entry = readdir(proc)) {
    const pid_t child = std::atoi(entry->d_name);
    // Process folders have numbers for names. atoi gives 0 for other entries, such as self or the
    // dot folders.
    if (child <= 0) {
      continue;
    }
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are found from the last closing one. In "812 (Xwayland) S 790" that is index 13; 4 further
    // on, past a space, the state letter and a space, the parent's 790 starts at 17. A process
    // that has gone by now gives an empty text and no match.
    const auto close = text.rfind(')');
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
  // Empty while there is no window or no readable pattern, which measureOn takes as not yet.
  std::function<std::optional<unsigned>()> shown;
};

// One viewer run on a desktop: started, timed to its first frame on the
// screen, warmed up, measured, stopped.
DesktopRun measureOn(const MeasuredDesktop& desktop, const Settings& settings) {
  DesktopRun run;
  run.desktop = desktop.name;
  char logPath[] = "/tmp/vc-bench-desktop-XXXXXX";
  // mkstemp replaces the X's in place and creates the file. Only the name is needed, for the
  // server to write and readFrameLog to read, so the descriptor is closed at once.
  close(mkstemp(logPath));
  std::unique_ptr<Process> server =
      desktop.server({"--fps", "30", "--quiet", "--frame-log", logPath});
  // Waiting here keeps the server's own start-up out of firstFrameMs.
  if (!server->waitForErr("listening on", std::chrono::seconds(30))) {
    run.problem = "the frame server did not start";
    return run;
  }
  // Taken before the viewer is launched, so that starting its process counts towards the first
  // frame.
  const auto started = Clock::now();
  std::unique_ptr<Process> client = desktop.viewer();
  if (!pollUntil([&] { return desktop.shown().has_value(); }, std::chrono::seconds(30))) {
    run.problem = "no frame on the screen: " + client->err().substr(0, 300);
  } else {
    run.firstFrameMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    pause(settings.warmup);
    const auto begin = Clock::now();
    const double viewer0 = cpuSeconds(client->pid());
    const double display0 = familyCpuSeconds(desktop.display);
    // The log is read whole each time and only grows, so the frames of the measure are the
    // difference of two counts: 150 before and 450 after give 300, which over 10 s is 30 frames/s.
    const std::size_t frames0 = readFrameLog(logPath).at.size();
    pause(settings.measure);
    const double frames = static_cast<double>(readFrameLog(logPath).at.size() - frames0);
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    run.rssMb = procMegabytes(client->pid(), "status", "VmRSS:");
    run.pssMb = procMegabytes(client->pid(), "smaps_rollup", "Pss:");
    // Without a new frame the rate and the costs per frame stay 0 and nothing is divided by zero.
    // Otherwise CPU seconds become milliseconds a frame: 0.6 s over 300 frames is 2 ms.
    if (frames > 0) {
      run.fps = frames / elapsed;
      run.viewerMsPerFrame = (cpuSeconds(client->pid()) - viewer0) * 1000 / frames;
      run.displayMsPerFrame = (familyCpuSeconds(desktop.display) - display0) * 1000 / frames;
    }
  }
  stop(*client);
  stop(*server);
  unlink(logPath);
  return run;
}

// Starts the frame server directly, for the Xvfb and sway runs. The GNOME runs start the same
// program through their desktop object.
std::unique_ptr<Process> hostServer(const Settings& settings,
                                    const std::vector<std::string>& args) {
  return std::make_unique<Process>(settings.binaries + "/tools/frame-server/frame-server", args);
}

// Turns an exception into a run with all figures 0 and the reason in problem, so that a desktop
// that can't start still fills its place in the round.
DesktopRun failed(const std::string& name, const std::exception& why) {
  DesktopRun run;
  run.desktop = name;
  run.problem = why.what();
  return run;
}

}  // namespace

// Goes through all desktops in each round, so that a slow change in the machine's load touches all
// of them. settings.rounds must be at least 1, because the reduction at the end takes the front of
// each slot. An exception from the bare Xvfb run leaves this function, while one from sway or
// GNOME costs only that run.
std::vector<DesktopRun> measureDesktops(const Settings& settings) {
  const std::string viewer = settings.binaries + "/video-client";
  const auto fromHost = [&](const std::vector<std::string>& args) {
    return hostServer(settings, args);
  };
  // One slot per desktop, in the order of the table's rows: 0 bare Xvfb, 1 and 2 sway native and
  // through Xwayland, 3 and 4 GNOME Shell likewise.
  std::vector<std::vector<DesktopRun>> rounds(5);
  for (int round = 0; round < settings.rounds; ++round) {
    {
      XDisplay display;
      const std::string runtime = temporaryFolder("bench-runtime");
      const auto shown = [&]() -> std::optional<unsigned> {
        // The first window with the title decides. If its capture fails, the answer is empty and
        // measureOn's poll asks again.
        for (const unsigned long window : display.windows(kWindowTitle)) {
          const auto capture = display.capture(window);
          return capture ? patternNumber(*capture) : std::nullopt;
        }
        return std::nullopt;
      };
      rounds[0].push_back(measureOn({"bare Xvfb", display.serverPid(), fromHost,
                                     [&] {
                                       return std::make_unique<Process>(
                                           viewer, std::vector<std::string>{},
                                           std::vector<std::string>{display.environment(),
                                                                    "XDG_RUNTIME_DIR=" + runtime});
                                     },
                                     shown},
                                    settings));
      rmdir(runtime.c_str());
    }
    for (const Platform platform : {Platform::kWayland, Platform::kXwayland}) {
      const bool native = platform == Platform::kWayland;
      const std::string name = native ? "sway, native Wayland" : "sway, Xwayland";
      try {
        // Declared inside the try, so this desktop is gone before the next one starts, and before
        // the handler runs if something throws.
        SwayDesktop desktop;
        const std::string copy = desktop.install(viewer);
        // Shared by the two lambdas below: starting the viewer sets it, and shown accepts only a
        // window of that process. This works because measureOn calls viewer before it first calls
        // shown.
        pid_t pid = 0;
        const auto shown = [&]() -> std::optional<unsigned> {
          for (const SwayWindow& window : desktop.windows()) {
            if (window.title == kWindowTitle && window.pid == pid) {
              const auto capture = desktop.capture(window.id);
              return capture ? patternNumber(*capture) : std::nullopt;
            }
          }
          return std::nullopt;
        };
        rounds[native ? 1 : 2].push_back(measureOn({name, desktop.pid(), fromHost,
                                                    [&] {
                                                      auto client =
                                                          desktop.start(copy, {}, platform);
                                                      pid = client->pid();
                                                      return client;
                                                    },
                                                    shown},
                                                   settings));
      } catch (const std::exception& why) {
        rounds[native ? 1 : 2].push_back(failed(name, why));
      }
    }
    for (const Platform platform : {Platform::kWayland, Platform::kXwayland}) {
      const bool native = platform == Platform::kWayland;
      const std::string name = native ? "GNOME Shell, native Wayland" : "GNOME Shell, Xwayland";
      try {
        GnomeDesktop desktop;
        const std::string copy = desktop.install(viewer);
        // Set and read in the same order as for sway: the viewer's start first, the search for its
        // window after.
        pid_t pid = 0;
        const auto shown = [&]() -> std::optional<unsigned> {
          for (const GnomeWindow& window : desktop.windows()) {
            if (window.title == kWindowTitle && window.pid == pid) {
              const auto capture = desktop.capture(window.id);
              return capture ? patternNumber(*capture) : std::nullopt;
            }
          }
          return std::nullopt;
        };
        rounds[native ? 3 : 4].push_back(
            measureOn({name, desktop.pid(),
                       [&](const std::vector<std::string>& args) {
                         // The arguments are passed on unchanged, with the frame log's path among
                         // them, so the server must write to the same file that measureOn reads
                         // here.
                         return desktop.startOnItsNetwork(
                             settings.binaries + "/tools/frame-server/frame-server", args);
                       },
                       [&] {
                         auto client = desktop.start(copy, {}, platform);
                         pid = client->pid();
                         return client;
                       },
                       shown},
                      settings));
      } catch (const std::exception& why) {
        rounds[native ? 3 : 4].push_back(failed(name, why));
      }
    }
  }
  std::vector<DesktopRun> runs;
  for (const auto& one : rounds) {
    // The copy brings the desktop's name along; the figures are all overwritten below.
    DesktopRun median = one.front();
    std::vector<double> fps;
    std::vector<double> viewerMs;
    std::vector<double> displayMs;
    std::vector<double> firstMs;
    std::vector<double> rss;
    std::vector<double> pss;
    for (const DesktopRun& run : one) {
      fps.push_back(run.fps);
      viewerMs.push_back(run.viewerMsPerFrame);
      displayMs.push_back(run.displayMsPerFrame);
      firstMs.push_back(run.firstFrameMs);
      rss.push_back(run.rssMb);
      pss.push_back(run.pssMb);
      // The last problem of any round stays with the row, even when the other rounds went well.
      median.problem = run.problem.empty() ? median.problem : run.problem;
    }
    // Each figure gets its own median, so a row can combine values from different rounds. Frame
    // rates of 29.8, 30.0 and 30.1 give 30.0, whichever round had the median CPU.
    median.fps = percentile(fps, 0.5);
    median.viewerMsPerFrame = percentile(viewerMs, 0.5);
    median.displayMsPerFrame = percentile(displayMs, 0.5);
    median.firstFrameMs = percentile(firstMs, 0.5);
    median.rssMb = percentile(rss, 0.5);
    median.pssMb = percentile(pss, 0.5);
    runs.push_back(median);
  }
  return runs;
}

// Writes one row per run in the order given, so the order of the slots in measureDesktops is the
// order of the table.
std::string desktopsSection(const std::vector<DesktopRun>& runs) {
  std::string md =
      "\n## Desktops\n\nvideo-client at 30 frames/s (the test pattern) on five kinds of "
      "desktop in the same run. The display server's CPU is Xvfb's, or the compositor's with "
      "its Xwayland. The first frame is the time from the viewer's start to the pattern on the "
      "screen, as the desktop's own screen capture sees it (a capture takes up to 100 ms on "
      "GNOME). Memory is the viewer's once it runs.\n\n"
      "| desktop | frames/s | viewer CPU ms/frame | display server CPU ms/frame | first frame ms "
      "| RSS MB | PSS MB |\n|---|---|---|---|---|---|---|\n";
  for (const DesktopRun& run : runs) {
    md += "| " + run.desktop + " | " + fixed(run.fps, 1) + " | " + fixed(run.viewerMsPerFrame) +
          " | " + fixed(run.displayMsPerFrame) + " | " + fixed(run.firstFrameMs, 0) + " | " +
          fixed(run.rssMb, 1) + " | " + fixed(run.pssMb, 1) + " |" +
          (run.problem.empty() ? "" : " " + run.problem) + "\n";
  }
  return md;
}
