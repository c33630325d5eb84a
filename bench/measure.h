// What the benchmark's jobs share: clocks, process figures from /proc, the
// frame server's frame log, percentiles.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"

using Clock = std::chrono::steady_clock;

std::int64_t monotonicNs();
void pause(double seconds);

// The program's path on PATH, empty if there is none.
std::string findProgram(const std::string& name);
// The first line that the program writes, for its version.
std::string firstLineOf(const std::string& program, const std::vector<std::string>& args);

// CPU time of a whole process, all its threads, in seconds.
double cpuSeconds(pid_t pid);
// A "Name: value kB" line of a /proc file of the process, in megabytes.
double procMegabytes(pid_t pid, const char* file, const char* name);

// The frame server's frame log, one connection's lines: for frame k of the
// connection, when its last byte went (CLOCK_MONOTONIC ns) and the source's
// number for that frame (k itself where the log does not give it).
struct SentFrames {
  std::vector<std::int64_t> at;
  std::vector<std::uint64_t> sourceFrame;
};
SentFrames readFrameLog(const std::string& path);

// value with digits after the point, for the report's tables.
std::string fixed(double value, int digits = 2);

// A Markdown table's heading with the line under it ("| a | b |\n|---|---|\n"),
// and one of its rows ("| 1 | 2 |\n"), with after, if given, past its last bar.
std::string tableHeading(const std::vector<std::string>& columns);
std::string tableRow(const std::vector<std::string>& cells, const std::string& after = "");

// The p-quantile (0 to 1) of values, which must not be empty.
double percentile(std::vector<double> values, double p);

// Ends the process, by SIGTERM and then SIGKILL if need be.
void stop(Process& process);
