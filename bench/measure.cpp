/*
 * Reads the monotonic clock and /proc counters, runs and ends programs, and turns figures into
 * text and table rows for the benchmark's jobs. The functions share no state: a /proc figure is
 * read afresh at each call, so a caller gets a rate or a growth by subtracting two readings. A
 * figure whose file or line is not there comes back as 0, not as an error.
 */
#include "measure.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

using std::chrono::seconds;

std::int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void pause(double secondsToWait) {
  std::this_thread::sleep_for(std::chrono::duration<double>(secondsToWait));
}

std::string findProgram(const std::string& name) {
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin");
  for (std::string folder; std::getline(path, folder, ':');) {
    std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

std::string firstLineOf(const std::string& program, const std::vector<std::string>& args) {
  Process run(program, args);
  run.waitForExit(seconds(30));
  // Standard output comes first, so a program that writes its version to standard error alone
  // still gives a line.
  std::istringstream all(run.out() + run.err());
  std::string line;
  std::getline(all, line);
  return line;
}

double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in brackets may itself hold spaces and brackets, so the split starts after the last
  // one: "7 (a) b) S 1" leaves "S 1".
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> field;
  for (std::string one; fields >> one;) {
    field.push_back(one);
  }
  // Fields 14 and 15 of the file (utime, stime) are 11 and 12 after the name.
  if (field.size() < 13) {
    return 0;
  }
  // Both are in clock ticks: at 100 a second, 150 + 50 ticks make 2 s.
  return static_cast<double>(std::stoll(field[11]) + std::stoll(field[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

double procMegabytes(pid_t pid, const char* file, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    // A prefix test, so name needs its colon: "Pss" would also match "Pss_Anon:".
    if (line.rfind(name, 0) == 0) {
      return std::atof(line.c_str() + std::strlen(name)) / 1024.0;
    }
  }
  return 0;
}

SentFrames readFrameLog(const std::string& path) {
  SentFrames sent;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    long long k = 0;
    long long ns = 0;
    if (!(fields >> k >> ns)) {
      break;  // a line still being written
    }
    auto source = static_cast<unsigned long long>(k);
    // Where the line ends after two fields, this read fails without touching source, which stays
    // k.
    fields >> source;
    // Keeps an entry's index equal to its frame number: with three entries only k = 3 is taken,
    // and after a gap the later lines are dropped.
    if (static_cast<std::size_t>(k) == sent.at.size()) {
      sent.at.push_back(ns);
      sent.sourceFrame.push_back(source);
    }
  }
  return sent;
}

std::string fixed(double value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // Nearest rank, without interpolation: of 10 values, p = 0.5 takes the fifth smallest and p =
  // 0.99 the largest.
  const std::size_t index =
      std::min(values.size() - 1,
               static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1);
  return values[index];
}

void stop(Process& process) {
  process.signal(SIGTERM);
  if (!process.waitForExit(seconds(5))) {
    process.signal(SIGKILL);
    process.waitForExit(seconds(5));
  }
}

std::string tableRow(const std::vector<std::string>& cells, const std::string& after) {
  std::string row = "|";
  for (const std::string& cell : cells) {
    row += " " + cell + " |";
  }
  return row + after + "\n";
}

std::string tableHeading(const std::vector<std::string>& columns) {
  std::string under = "|";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    under += "---|";
  }
  return tableRow(columns) + under + "\n";
}
