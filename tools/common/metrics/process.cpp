/*
 * Reads the process's CPU time, memory, descriptors and start time from /proc and the system, and
 * adds them to a TextWriter. Nothing is kept between calls: writeProcess reads everything anew. A
 * file that cannot be opened gives zeros and does not stop the rest.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace metrics {

namespace {

// The fields of /proc/self/stat after the program's name: utime and stime
// are the 12th and 13th of them, starttime the 20th (proc(5)).
struct Stat {
  // User and system time together.
  double cpuSeconds = 0;
  double startedAfterBoot = 0;
};

Stat readStat() {
  std::ifstream file("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Stat stat;
  // The name stands in brackets and may itself hold spaces and brackets, so only the last ")"
  // surely ends it: in "42 (a) b) S 1" the fields begin at S.
  const std::size_t close = all.rfind(')');
  if (close == std::string::npos) {
    return stat;
  }
  // Skips the bracket and the space after it, so that index 1 is the process's state.
  std::istringstream fields(all.substr(close + 2));
  std::string field;
  // The kernel counts these times in clock ticks: at 100 a second, a utime of 250 and a stime of
  // 50 make 3 seconds.
  const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (int index = 1; fields >> field; ++index) {
    if (index == 12 || index == 13) {
      stat.cpuSeconds += std::strtod(field.c_str(), nullptr) / ticks;
    } else if (index == 20) {
      stat.startedAfterBoot = std::strtod(field.c_str(), nullptr) / ticks;
      break;
    }
  }
  return stat;
}

// When the machine booted, in Unix time (/proc/stat's btime).
double bootTime() {
  std::ifstream file("/proc/stat");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("btime ", 0) == 0) {
      return std::strtod(line.c_str() + 6, nullptr);
    }
  }
  return 0;
}

// statm counts in pages, the total size first and the resident part second: 2560 resident pages of
// 4096 bytes are 10485760 bytes.
double residentBytes() {
  std::ifstream file("/proc/self/statm");
  double size = 0;
  double resident = 0;
  file >> size >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double openDescriptors() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) {
    return 0;
  }
  double count = 0;
  while (const dirent* entry = readdir(folder)) {
    // Leaves out "." and "..", which are no descriptors.
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(folder);
  return count - 1;  // not the one that reads the folder
}

}  // namespace

void writeProcess(TextWriter& out) {
  const Stat stat = readStat();
  out.family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
  out.sample("process_cpu_seconds_total", stat.cpuSeconds);
  out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.sample("process_resident_memory_bytes", residentBytes());
  out.family("process_open_fds", "gauge", "Number of open file descriptors.");
  out.sample("process_open_fds", openDescriptors());
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  // The soft limit, which is the one that the kernel enforces.
  out.sample("process_max_fds", static_cast<double>(limit.rlim_cur));
  out.family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
  // starttime counts from boot, so the boot's Unix time is added to make it a date.
  out.sample("process_start_time_seconds", bootTime() + stat.startedAfterBoot);
}

}  // namespace metrics
