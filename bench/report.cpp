/*
 * Turns the collected results into a Markdown report and a bar chart; apart from the date and the
 * machine's description, the figures come from the caller. markdown writes the heading, then the
 * sections of the viewers and of the frame server if the settings ask for them. drawChart sorts
 * the viewers' results into two panels by rate and hands each to drawPanel, which finds a common
 * scale and lets drawBars and drawName fill one slot for each viewer. The panels hold pointers
 * into the caller's list, which must stay unchanged while they are drawn.
 */
#include "report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "measure.h"
#include "wire.h"

namespace {

// A rate of 0 or less has no number to show: 30 gives "30" and 0 gives "max".
std::string rateName(double rate) {
  return rate > 0 ? fixed(rate, 0) : "max";
}

std::string machine() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string model = "unknown processor";
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      // Skips the colon and the blank after it. The first such line is enough, as the file repeats
      // it for each processor; where there is none, the model stays "unknown processor".
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname system{};
  uname(&system);
  // Pages times page size over 2^30: 4,194,304 pages of 4096 bytes are 16 GiB. The casts make the
  // product a double, which a 32-bit long could not hold.
  return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, " +
         fixed(static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
                   static_cast<double>(sysconf(_SC_PAGESIZE)) / 1073741824.0,
               0) +
         " GiB, Linux " + system.release;
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  char text[32];
  // gmtime and not localtime, to agree with the "UTC" written into the format. The result is 20
  // characters, so it fits with its terminator.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  return text;
}

void writeHeading(std::ostringstream& md, const Results& results, const Settings& settings) {
  // results.peers follows the OpenCV version directly, so it has to bring its own separator.
  md << "# Benchmark results\n\n"
     << "- Machine: " << machine() << "\n"
     << "- Date: " << today() << "\n"
     << "- Peers: OpenCV " << CV_VERSION << results.peers << "\n";
  for (const auto& also : settings.also) {
    md << "- Beside this build: " << also.first << ", another build of video-client (--also)\n";
  }
  // Both conditions are needed: without the network job no row bears that name.
  if (!settings.serverBefore.empty() && settings.jobs.count("network") > 0) {
    md << "- On the limited link, \"frame-server before\" is another build of the frame server "
          "(--server-before)\n";
  }
}

// The viewers side by side, and the pacing of what they were sent.
void writeViewers(std::ostringstream& md, const Results& results, const Settings& settings) {
  // The GStreamer result of each rate, which the others are compared with. It is filled in a pass
  // of its own, so the ratio does not depend on the order of the rows.
  std::map<double, const ViewerResult*> gstreamer;
  for (const ViewerResult& r : results.viewers) {
    if (r.viewer == "GStreamer") {
      gstreamer[r.rate] = &r;
    }
  }
  md << "- Display: private Xvfb, 1600x900x24. Each figure after " << fixed(settings.warmup, 0)
     << " s of warm-up, over " << fixed(settings.measure, 0) << " s; latency over "
     << fixed(settings.latency, 0) << " s at 30 frames/s"
     << (settings.rounds > 1 ? "; the median of " + std::to_string(settings.rounds) +
                                   " rounds, in which the viewers took turns"
                             : std::string())
     << ".\n"
     << "- Frames/s: the frames that the server sent (TCP flow control makes it the rate that "
        "the viewer takes). CPU: all threads of the process, from /proc, over those frames.\n\n"
     << tableHeading({"viewer", "server rate", "frames/s", "viewer CPU ms/frame",
                      "X server CPU ms/frame", "CPU vs GStreamer", "RSS MB", "PSS MB",
                      "RSS growth MB", "latency p50 ms", "latency p99 ms"});
  for (const ViewerResult& r : results.viewers) {
    std::string ratio;
    const auto g = gstreamer.find(r.rate);
    // The cell stays empty for GStreamer itself, for a rate at which it was not run and for a
    // baseline of 0, which cannot be divided by. Otherwise 1.5 ms against GStreamer's 3 ms gives
    // "0.50x", so less than 1 means less CPU.
    if (g != gstreamer.end() && g->second->viewerMsPerFrame > 0 && r.viewer != "GStreamer") {
      ratio = fixed(r.viewerMsPerFrame / g->second->viewerMsPerFrame) + "x";
    }
    md << tableRow(
        {r.viewer, rateName(r.rate), fixed(r.fps, 1), fixed(r.viewerMsPerFrame),
         fixed(r.xMsPerFrame), ratio, fixed(r.rss, 1), fixed(r.pss, 1), fixed(r.rssGrowth, 2),
         r.p50 ? fixed(*r.p50, 1) : "", r.p99 ? fixed(*r.p99, 1) : ""},
        r.problem.empty() ? "" : " " + r.problem);
  }
  // At 30 frames/s, frame 60 is due 2000 ms after the start; if its last byte goes at 2004 ms, it
  // strays by 4 ms.
  md << "\n## Pacing\n\nHow far the frame server's send times stray from start + k / rate "
        "(frame k's last byte written), over the same windows.\n\n"
     << tableHeading({"viewer", "rate", "p99 stray ms", "stray of the last frame ms"});
  for (const ViewerResult& r : results.viewers) {
    // This one test covers both figures of the row, so whoever sets paceP99 must set paceDrift
    // too.
    if (r.paceP99) {
      md << tableRow({r.viewer, rateName(r.rate), fixed(*r.paceP99), fixed(*r.paceDrift)});
    }
  }
}

// The frame server's throughput, to one reader and to several, and its sources' costs.
void writeServer(std::ostringstream& md, const Results& results) {
  const Throughput& throughput = results.throughput;
  // In units of 10^6 bytes like the MB/s figures, so dividing gives frames/s: with frames of 1.5
  // MB, 3000 MB/s would be 2000 frames/s.
  const double frameMegabytes = static_cast<double>(wire::kFrameBytes) / 1e6;
  // The lower bound of 1e-9 on the bare loop's figure avoids a division by zero when it was not
  // measured.
  md << "\n## Frame server\n\n"
     << tableHeading({"sender", "MB/s", "frames/s"})
     << tableRow({"frame-server, test pattern, as fast as taken", fixed(throughput.server, 0),
                  fixed(throughput.server / frameMegabytes, 0)})
     << tableRow({"bare send loop of one static frame", fixed(throughput.bare, 0),
                  fixed(throughput.bare / frameMegabytes, 0)})
     << "\n"
     << "frame-server reaches "
     << fixed(100 * throughput.server / std::max(1e-9, throughput.bare), 0)
     << "% of the bare loop. Drawing a test pattern frame costs "
     << fixed(results.sources.pattern, 3) << " ms; decoding and fitting a 1080p MJPG frame costs "
     << fixed(results.sources.decode1080p, 2)
     << " ms (a frame period at 30 frames/s is 33.3 ms).\n";
  const SourceCost& sources = results.sources;
  // The percentages divide by the decoding times, so without the MJPG figure the whole paragraph
  // is left out, the H.264 part included. A check of 0.05 ms beside a decode of 5 ms gives 1.00%.
  if (sources.decode1080p > 0) {
    md << "\nThe frozen-picture check (--frozen-after), run on each picture just decoded and "
          "fitted: "
       << fixed(sources.frozenCheckMjpg, 3) << " ms a picture, "
       << fixed(100 * sources.frozenCheckMjpg / sources.decode1080p, 2)
       << "% of decoding the 1080p MJPG clip";
    // Still the same sentence, which is why the full stop is written after this block.
    if (sources.decode1080pH264 > 0) {
      md << "; " << fixed(sources.frozenCheckH264, 3) << " ms, "
         << fixed(100 * sources.frozenCheckH264 / sources.decode1080pH264, 2)
         << "% of decoding and fitting a 1080p H.264 camera stream ("
         << fixed(sources.decode1080pH264, 2) << " ms a picture)";
    }
    md << ".\n";
  }
  if (!results.fanOut.empty()) {
    md << "\n## Several readers at once\n\nThe test pattern as fast as the fastest reader "
          "takes it, to 1, 2, 4 and 8 loopback readers, beside the bare send loop above ("
       << fixed(throughput.bare, 0) << " MB/s to one reader).\n\n"
       << tableHeading({"readers", "MB/s of each reader", "total MB/s", "total vs bare loop",
                        "server CPU ms per frame sent"});
    for (const FanOut& f : results.fanOut) {
      std::string each;
      for (const double mb : f.perReader) {
        each += (each.empty() ? "" : ", ") + fixed(mb, 0);
      }
      // The total is set against one reader of the bare loop: two readers at 750 MB/s each, with a
      // bare loop of 1000, give "1.50x".
      md << tableRow({std::to_string(f.readers), each, fixed(f.total, 0),
                      fixed(f.total / std::max(1e-9, throughput.bare)) + "x",
                      fixed(f.serverMsPerFrame, 3)});
    }
  }
}

}  // namespace

std::string markdown(const Results& results, const Settings& settings) {
  std::ostringstream md;
  writeHeading(md, results, settings);
  if (settings.viewers) {
    writeViewers(md, results, settings);
  }
  // The other jobs' sections are not written here.
  if (settings.jobs.count("server") > 0) {
    writeServer(md, results);
  }
  return md.str();
}

namespace {

constexpr int kChartWidth = 900;
constexpr int kChartHeight = 460;
// OpenCV takes colours as blue, green, red, here and in the panels.
const cv::Scalar kInk(40, 40, 40);

// x and y are the left end of the text's baseline, not its top corner.
void chartText(cv::Mat& chart, const std::string& words, int x, int y, double scale = 0.45) {
  cv::putText(chart, words, cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, scale, kInk, 1, cv::LINE_AA);
}

// One half of the chart: two figures of each viewer, as bars side by side or
// stacked.
struct Panel {
  int left;
  std::string title;
  std::string unit;
  std::vector<const ViewerResult*> rows;
  // Plain function pointers, so a lambda given here cannot capture anything.
  double (*first)(const ViewerResult&);
  double (*second)(const ViewerResult&);
  cv::Scalar firstColour;
  cv::Scalar secondColour;
  std::string firstName;
  std::string secondName;
  // For two figures that add up to a total, like the CPU of the viewer and of the X server;
  // percentiles do not, so they stand side by side.
  bool stacked;
};

// A viewer's name under its bars: a long one on as many lines as the slot needs.
void drawName(cv::Mat& chart, const std::string& name, int x, int y, int slot) {
  std::istringstream words(name);
  std::string line;
  int row = 0;
  for (std::string word; words >> word;) {
    const std::string longer = line.empty() ? word : line + " " + word;
    int baseline = 0;
    // Breaks between words only, leaving 8 pixels free in the slot. A word wider than that still
    // gets a line to itself, as an empty line is never broken.
    if (!line.empty() &&
        cv::getTextSize(longer, cv::FONT_HERSHEY_SIMPLEX, 0.45, 1, &baseline).width > slot - 8) {
      // row counts the lines already drawn, so they stand at y, y + 16, y + 32 and so on.
      chartText(chart, line, x, y + 16 * row++);
      line = word;
    } else {
      line = longer;
    }
  }
  // The loop draws a line only when the next word does not fit, so the last one is still to be
  // drawn.
  chartText(chart, line, x, y + 16 * row);
}

// One viewer's bars, from bottom up, scaled so that most reaches top.
void drawBars(cv::Mat& chart, const Panel& panel, const ViewerResult& r, int x, int slot,
              double most, int top, int bottom) {
  // Either way a viewer's bars take two thirds of the slot: in one of 120 pixels, a stack 80 wide
  // or two bars of 40.
  const int barWidth = panel.stacked ? slot * 2 / 3 : slot / 3;
  // With top at 60 and bottom at 360 there are 300 pixels: if most is 6 ms, a figure of 3 ms is
  // 150 high.
  auto scaled = [&](double v) { return static_cast<int>((bottom - top) * v / most); };
  const int a = scaled(panel.first(r));
  const int b = scaled(panel.second(r));
  // y grows downwards in the image, so a bar starts at its upper edge, bottom less its height.
  cv::rectangle(chart, cv::Rect(x, bottom - a, barWidth, a), panel.firstColour, cv::FILLED);
  if (panel.stacked) {
    // Stands on the first bar, hence the offset by both heights; the label above gives the sum.
    cv::rectangle(chart, cv::Rect(x, bottom - a - b, barWidth, b), panel.secondColour, cv::FILLED);
    chartText(chart, fixed(panel.first(r) + panel.second(r)) + " " + panel.unit, x,
              bottom - a - b - 6);
  } else {
    cv::rectangle(chart, cv::Rect(x + barWidth, bottom - b, barWidth, b), panel.secondColour,
                  cv::FILLED);
    chartText(chart, fixed(panel.first(r), 1), x, bottom - a - 6);
    chartText(chart, fixed(panel.second(r), 1), x + barWidth, bottom - b - 6);
  }
}

void drawPanel(cv::Mat& chart, const Panel& panel) {
  const int top = 60;
  const int bottom = kChartHeight - 100;
  const int panelWidth = kChartWidth / 2 - 60;
  chartText(chart, panel.title, panel.left, 30, 0.55);
  // Above 0, so that drawBars can divide by it even when all the figures are 0.
  double most = 1e-9;
  for (const ViewerResult* r : panel.rows) {
    // Has to follow the way the bars are drawn: a stack is as high as its sum, and scaling by the
    // larger part alone would push it past top.
    most = std::max(most, panel.stacked ? panel.first(*r) + panel.second(*r)
                                        : std::max(panel.first(*r), panel.second(*r)));
  }
  cv::line(chart, cv::Point(panel.left, bottom), cv::Point(panel.left + panelWidth, bottom), kInk);
  // The panel is 390 pixels wide, so three viewers get 130 each; without rows the whole width is
  // taken, to avoid dividing by zero.
  const int slot =
      panel.rows.empty() ? panelWidth : panelWidth / static_cast<int>(panel.rows.size());
  for (std::size_t i = 0; i < panel.rows.size(); ++i) {
    // A sixth of the slot stays free on the left, and about as much on the right of the bars.
    const int x = panel.left + static_cast<int>(i) * slot + slot / 6;
    drawBars(chart, panel, *panel.rows[i], x, slot, most, top, bottom);
    drawName(chart, panel.rows[i]->viewer, x, bottom + 20, slot);
  }
  // The legend begins at y = 425 and the names at 380, which leaves room for three lines of a name
  // (380, 396, 412); a fourth would run into it.
  cv::rectangle(chart, cv::Rect(panel.left, kChartHeight - 35, 12, 12), panel.firstColour,
                cv::FILLED);
  chartText(chart, panel.firstName, panel.left + 18, kChartHeight - 25);
  cv::rectangle(chart, cv::Rect(panel.left + 190, kChartHeight - 35, 12, 12), panel.secondColour,
                cv::FILLED);
  chartText(chart, panel.secondName, panel.left + 208, kChartHeight - 25);
}

}  // namespace

void drawChart(const std::vector<ViewerResult>& viewers, const std::string& path) {
  cv::Mat chart(kChartHeight, kChartWidth, CV_8UC3, cv::Scalar::all(255));
  std::vector<const ViewerResult*> cpu;
  std::vector<const ViewerResult*> latency;
  for (const ViewerResult& r : viewers) {
    // Exact comparison, so a result at another rate, or at no fixed one, is in neither panel.
    if (r.rate == 60) {
      cpu.push_back(&r);
    }
    // The latency panel reads p50 and p99 without a further test, so a result that has p99 must
    // have p50 as well.
    if (r.rate == 30 && r.p99) {
      latency.push_back(&r);
    }
  }
  drawPanel(chart, {30, "CPU per frame at 60 frames/s (ms)", "ms", cpu,
                    [](const ViewerResult& r) { return r.viewerMsPerFrame; },
                    [](const ViewerResult& r) { return r.xMsPerFrame; }, cv::Scalar(180, 110, 40),
                    cv::Scalar(90, 180, 250), "viewer", "X server", true});
  drawPanel(chart, {kChartWidth / 2 + 30, "Send-to-screen latency at 30 frames/s (ms)", "ms",
                    latency, [](const ViewerResult& r) { return *r.p50; },
                    [](const ViewerResult& r) { return *r.p99; }, cv::Scalar(80, 160, 60),
                    cv::Scalar(40, 40, 200), "p50", "p99", false});
  // The file's format follows from the extension of path.
  cv::imwrite(path, chart);
}
