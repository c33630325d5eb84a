// A child process with its standard output and standard error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class Process {
 public:
  // Starts program with args; extraEnv entries ("NAME=value") are added to the
  // test's own environment, and a bare "NAME" takes that variable out. Standard input is the file
  // input, /dev/null if none.
  // inChild, if given, runs in the child just before the program starts.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& extraEnv = {}, const std::string& input = "/dev/null",
          const std::function<void()>& inChild = {});
  ~Process();  // kills a child that is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The raw wait status once the child has ended within the limit.
  std::optional<int> waitForExit(std::chrono::milliseconds limit);
  bool running();
  void signal(int number) const;

  std::string out() const;  // all that the child wrote so far
  std::string err() const;

  // Waits until standard error holds text; false if the limit passed first.
  bool waitForErr(const std::string& text, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

std::string readFile(const std::string& path);

// A new empty file, or folder, under $TMPDIR (or /tmp); the caller removes it.
std::string temporaryFile(const std::string& what, const std::string& suffix = "");
std::string temporaryFolder(const std::string& what);

// What /proc says of a process: its state letter (R, S, T for stopped ...),
// its resident memory, and whether its thread tid waits in a receive.
char processState(pid_t pid);
double residentMegabytes(pid_t pid);
bool blockedInReceive(pid_t pid, pid_t tid);

// The open descriptors of a process, from /proc.
std::size_t openDescriptors(pid_t pid);

// The seed of a random test: VC_RANDOM_SEED when it is set, a new one
// otherwise; and the note for the test's trace that says how to run it again.
std::uint64_t randomSeed();
std::string seedNote(std::uint64_t seed);

// A sanitized build's options (ASAN_OPTIONS and the others) for a program
// that runs as another user or in another mount namespace: each suppressions
// file is copied into folder, which the program sees as seenAs.
std::vector<std::string> sanitizerOptions(const std::string& folder, const std::string& seenAs);

// Standard error as the journal for a child, where no journal runs
// (journalRuns() false): a file of the test's that JOURNAL_STREAM names, so
// that each line comes with its priority in front, as "<4>frame-server: ...".
struct JournalStream {
  std::string variable;           // "JOURNAL_STREAM=DEV:INODE", for the child's environment
  std::function<void()> inChild;  // makes the file the child's standard error
};
JournalStream journalStreamTo(const std::string& path);
bool journalRuns();
// A line of a journal stream: a priority that the programs give (<3>, <4>,
// <6>), then the program's name.
bool hasPriority(const std::string& line, const std::string& program);

// The binary under test, by its path in the build (VC_BINARY_DIR, which ctest
// sets), or by its name alone in VC_INSTALLED_BIN_DIR when that is set.
std::string binaryPath(const char* name);

// Polls until done() holds or the limit passes; returns the last done().
template <typename Done>
bool pollUntil(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    struct timespec pause {
      0, 1000000
    };
    nanosleep(&pause, nullptr);
  }
}
