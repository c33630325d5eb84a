#include "desktops.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "measure.h"
#include "support/sway_desktop.h"
#include "support/x_display.h"

namespace {

// The CPU of pid and of its children, in seconds: sway starts Xwayland.
double familyCpuSeconds(pid_t pid) {
  double total = cpuSeconds(pid);
  DIR* proc = opendir("/proc");
  for (dirent* entry = proc != nullptr ? readdir(proc) : nullptr; entry != nullptr;
       entry = readdir(proc)) {
    const pid_t child = std::atoi(entry->d_name);
    if (child <= 0) {
      continue;
    }
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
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

// One viewer run on a desktop: started, warmed up, measured, stopped.
template <typename Start>
DesktopRun measureOn(const std::string& name, pid_t display, Start start,
                     const Settings& settings) {
  DesktopRun run;
  run.desktop = name;
  char logPath[] = "/tmp/vc-bench-desktop-XXXXXX";
  close(mkstemp(logPath));
  Process server(settings.binaries + "/tools/frame-server/frame-server",
                 {"--fps", "30", "--quiet", "--frame-log", logPath});
  if (!server.waitForErr("listening on", std::chrono::seconds(30))) {
    run.problem = "the frame server did not start";
    return run;
  }
  std::unique_ptr<Process> client = start();
  if (!pollUntil([&] { return !readFrameLog(logPath).at.empty(); }, std::chrono::seconds(30))) {
    run.problem = "no frame was taken: " + client->err().substr(0, 300);
  } else {
    pause(settings.warmup);
    const auto begin = Clock::now();
    const double viewer0 = cpuSeconds(client->pid());
    const double display0 = familyCpuSeconds(display);
    const std::size_t frames0 = readFrameLog(logPath).at.size();
    pause(settings.measure);
    const double frames = static_cast<double>(readFrameLog(logPath).at.size() - frames0);
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    if (frames > 0) {
      run.fps = frames / elapsed;
      run.viewerMsPerFrame = (cpuSeconds(client->pid()) - viewer0) * 1000 / frames;
      run.displayMsPerFrame = (familyCpuSeconds(display) - display0) * 1000 / frames;
    }
  }
  stop(*client);
  stop(server);
  unlink(logPath);
  return run;
}

}  // namespace

std::vector<DesktopRun> measureDesktops(const Settings& settings) {
  const std::string viewer = settings.binaries + "/video-client";
  std::vector<std::vector<DesktopRun>> rounds(3);
  for (int round = 0; round < settings.rounds; ++round) {
    {
      XDisplay display;
      const std::string runtime = temporaryFolder("bench-runtime");
      rounds[0].push_back(measureOn(
          "bare Xvfb", display.serverPid(),
          [&] {
            return std::make_unique<Process>(
                viewer, std::vector<std::string>{},
                std::vector<std::string>{display.environment(), "XDG_RUNTIME_DIR=" + runtime});
          },
          settings));
      rmdir(runtime.c_str());
    }
    for (const Platform platform : {Platform::kWayland, Platform::kXwayland}) {
      try {
        SwayDesktop desktop;
        const std::string copy = desktop.install(viewer);
        rounds[platform == Platform::kWayland ? 1 : 2].push_back(measureOn(
            platform == Platform::kWayland ? "sway, native Wayland" : "sway, Xwayland",
            desktop.pid(), [&] { return desktop.start(copy, {}, platform); }, settings));
      } catch (const std::exception& failed) {
        DesktopRun run;
        run.desktop = platform == Platform::kWayland ? "sway, native Wayland" : "sway, Xwayland";
        run.problem = failed.what();
        rounds[platform == Platform::kWayland ? 1 : 2].push_back(run);
      }
    }
  }
  std::vector<DesktopRun> runs;
  for (const auto& one : rounds) {
    DesktopRun median = one.front();
    std::vector<double> fps;
    std::vector<double> viewerMs;
    std::vector<double> displayMs;
    for (const DesktopRun& run : one) {
      fps.push_back(run.fps);
      viewerMs.push_back(run.viewerMsPerFrame);
      displayMs.push_back(run.displayMsPerFrame);
      median.problem = run.problem.empty() ? median.problem : run.problem;
    }
    median.fps = percentile(fps, 0.5);
    median.viewerMsPerFrame = percentile(viewerMs, 0.5);
    median.displayMsPerFrame = percentile(displayMs, 0.5);
    runs.push_back(median);
  }
  return runs;
}

std::string desktopsSection(const std::vector<DesktopRun>& runs) {
  std::string md =
      "\n## Desktops\n\nvideo-client at 30 frames/s (the test pattern) on three kinds of "
      "desktop in the same run. The display server's CPU is Xvfb's, or sway's with its "
      "Xwayland.\n\n| desktop | frames/s | viewer CPU ms/frame | display server CPU ms/frame "
      "|\n|---|---|---|---|\n";
  for (const DesktopRun& run : runs) {
    md += "| " + run.desktop + " | " + fixed(run.fps, 1) + " | " + fixed(run.viewerMsPerFrame) +
          " | " + fixed(run.displayMsPerFrame) + " |" +
          (run.problem.empty() ? "" : " " + run.problem) + "\n";
  }
  return md;
}
