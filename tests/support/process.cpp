#include "support/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// A file that cannot be opened gives an empty string, which the /proc helpers below rely on when a
// process is gone. It reads to the end without asking for the size, which /proc files report as 0.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

std::string temporaryPattern(const std::string& what) {
  const char* folder = std::getenv("TMPDIR");
  return std::string(folder != nullptr ? folder : "/tmp") + "/vc-" + what + "-XXXXXX";
}

std::string procFile(pid_t pid, const std::string& name) {
  return readFile("/proc/" + std::to_string(pid) + "/" + name);
}

}  // namespace

std::string temporaryFile(const std::string& what, const std::string& suffix) {
  std::string path = temporaryPattern(what) + suffix;
  // mkstemps replaces the six X in place and needs the suffix's length to find them in front of
  // it.
  const int fd = mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    throw std::runtime_error("cannot make a temporary file " + path);
  }
  close(fd);
  return path;
}

std::string temporaryFolder(const std::string& what) {
  std::string path = temporaryPattern(what);
  if (mkdtemp(path.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder " + path);
  }
  return path;
}

// The program's name stands in parentheses and may itself hold spaces or ')', so the last ')' is
// the one to search for: in "12 (a) b) S 1" the state is two characters behind it, S. Gives '?'
// when the process is gone.
char processState(pid_t pid) {
  const std::string stat = procFile(pid, "stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

double residentMegabytes(pid_t pid) {
  const std::string status = procFile(pid, "status");
  const auto at = status.find("VmRSS:");
  // The value is in kB: "VmRSS: 2048 kB" gives 2. A process without that line, such as a zombie,
  // gives 0.
  return at == std::string::npos ? 0 : std::atof(status.c_str() + at + 6) / 1024.0;
}

bool blockedInReceive(pid_t pid, pid_t tid) {
  const std::string syscall = procFile(pid, "task/" + std::to_string(tid) + "/syscall");
  // The file starts with the number of the system call the thread is blocked in. For a thread that
  // is not blocked it says "running", which atol turns into 0, and that is not SYS_recvfrom.
  return !syscall.empty() && std::atol(syscall.c_str()) == SYS_recvfrom;
}

// Tries each number below 4096; descriptors from there on are not counted.
std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    count +=
        access(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), F_OK) == 0;
  }
  return count;
}

std::uint64_t randomSeed() {
  const char* given = std::getenv("VC_RANDOM_SEED");
  return given != nullptr ? std::strtoull(given, nullptr, 10) : std::random_device{}();
}

std::string seedNote(std::uint64_t seed) {
  return "seed " + std::to_string(seed) +
         " (run again with VC_RANDOM_SEED=" + std::to_string(seed) + ")";
}

std::string binaryPath(const char* name) {
  // An installed package's programs, all in one folder, in place of the build's.
  const char* installed = std::getenv("VC_INSTALLED_BIN_DIR");
  if (installed != nullptr && *installed != '\0') {
    const std::string path = name;
    // Keeps only what follows the last '/': "a/b" becomes "b". A name without one stays whole, as
    // npos + 1 is 0.
    return std::string(installed) + "/" + path.substr(path.rfind('/') + 1);
  }
  const char* folder = std::getenv("VC_BINARY_DIR");
  if (folder == nullptr) {
    throw std::runtime_error("VC_BINARY_DIR is not set; run the tests through ctest");
  }
  return std::string(folder) + "/" + name;
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv, const std::string& input,
                 const std::function<void()>& inChild)
    : outPath_(temporaryFile("out")), errPath_(temporaryFile("err")) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  for (const std::string& extra : extraEnv) {
    const auto equals = extra.find('=');
    // The '=' belongs to the name compared, so that "TERM" does not also remove "TERMINFO=...".
    // The old entry goes first and a new one is added only if there is a value; a bare name
    // therefore just removes.
    const std::string name = extra.substr(0, equals) + "=";
    for (auto it = env.begin(); it != env.end();) {
      it = it->rfind(name, 0) == 0 ? env.erase(it) : it + 1;
    }
    if (equals != std::string::npos) {
      env.push_back(extra);
    }
  }
  // The arrays point into program, args and env, which must not change before execve. They are
  // built ahead of the fork because allocating memory in the child of a process with several
  // threads could deadlock.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& entry : env) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    const int in = open(input.c_str(), O_RDONLY);
    const int out = open(outPath_.c_str(), O_WRONLY | O_TRUNC);
    const int err = open(errPath_.c_str(), O_WRONLY | O_TRUNC);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // A test may have blocked or ignored signals; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // A program that aborts in a test leaves no core file behind.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // Runs after the redirections, so that it can replace them, as the one from journalStreamTo()
    // does with standard error.
    if (inChild) {
      inChild();
    }
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only if execve failed; the parent sees exit status 127, not an exception. _exit
    // keeps the child from running the test program's exit handlers and flushing its buffers a
    // second time.
    _exit(127);
  }
}

Process::~Process() {
  if (running()) {
    kill(pid_, SIGKILL);
    // Reaps the killed child, so that no zombie is left.
    waitForExit(std::chrono::seconds(10));
  }
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

std::optional<int> Process::waitForExit(std::chrono::milliseconds limit) {
  pollUntil([this] { return !running(); }, limit);
  return status_;
}

// Reaps the child when it has ended. waitpid delivers the status only once, hence the early
// return: a second call would fail and look like a child still running.
bool Process::running() {
  if (status_) {
    return false;
  }
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

void Process::signal(int number) const {
  // Until the child is reaped its pid cannot be given to another process, so the signal cannot hit
  // a stranger.
  if (!status_) {
    kill(pid_, number);
  }
}

std::string Process::out() const {
  return readFile(outPath_);
}
std::string Process::err() const {
  return readFile(errPath_);
}

bool Process::waitForErr(const std::string& text, std::chrono::milliseconds limit) {
  // Gives up early when the child has ended. The second look tells the two cases apart and also
  // finds text written between the first look and the end.
  return pollUntil([&] { return err().find(text) != std::string::npos || !running(); }, limit) &&
         err().find(text) != std::string::npos;
}

std::vector<std::string> sanitizerOptions(const std::string& folder, const std::string& seenAs) {
  std::vector<std::string> options;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* given = std::getenv(name);
    if (given == nullptr) {
      continue;
    }
    std::string value = given;
    const auto at = value.find("suppressions=");
    if (at != std::string::npos) {
      const auto from = at + std::strlen("suppressions=");
      const auto to = value.find(':', from);
      // The path ends at the next ':' or at the end of the value. With seenAs "/t",
      // "a=1:suppressions=/x/y:b=2" in ASAN_OPTIONS becomes
      // "a=1:suppressions=/t/ASAN_OPTIONS.supp:b=2".
      const std::string path = value.substr(from, to == std::string::npos ? to : to - from);
      const std::string copy = std::string(name) + ".supp";
      std::error_code ignored;
      std::filesystem::copy_file(path, folder + "/" + copy,
                                 std::filesystem::copy_options::overwrite_existing, ignored);
      // Readable for another user too, whatever the mode of the original.
      chmod((folder + "/" + copy).c_str(), 0644);
      value.replace(from, path.size(), seenAs + "/" + copy);
    }
    options.push_back(std::string(name) + "=" + value);
  }
  return options;
}

// The file must exist already, since its device and inode go into the variable; otherwise both
// members come back empty. A program compares these numbers with its own standard error to see
// whether that is the journal.
JournalStream journalStreamTo(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    return {};
  }
  return {"JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino),
          [path] {
            const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
            dup2(fd, STDERR_FILENO);
          }};
}

bool journalRuns() {
  struct stat info {};
  return stat("/run/systemd/journal/socket", &info) == 0;
}

bool hasPriority(const std::string& line, const std::string& program) {
  // For "frame-server" the 14 characters from the fourth on must be "frame-server: ".
  return line.size() > 3 && line[0] == '<' && line[2] == '>' &&
         std::string("346").find(line[1]) != std::string::npos &&
         line.compare(3, program.size() + 2, program + ": ") == 0;
}
