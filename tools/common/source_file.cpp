#include "source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "redact.h"

std::string secretOnCommandLine(const std::string& source) {
  if (withoutSecrets(source) == source) {
    return {};
  }
  return "the source on the command line holds a password or key, and every user of this "
         "machine can read the command line (ps): put the source in a file that only you may "
         "read and give --source-file FILE instead";
}

namespace {

// The longest first line taken from a source file: a URL, not a whole file
// (--source-file /dev/zero).
constexpr std::size_t kLongestSourceLine = 65536;

// "0644"
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The first line of the file open at fd, or of what a pipe gives until it
// closes, with the white space at its ends taken off; false for one longer
// than kLongestSourceLine.
bool readFirstLine(int fd, std::string& line) {
  line.clear();
  char c = 0;
  for (;;) {
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0 || c == '\n') {
      break;
    }
    if (line.size() == kLongestSourceLine) {
      return false;
    }
    line += c;
  }
  const std::size_t first = line.find_first_not_of(" \t\r");
  line = first == std::string::npos
             ? std::string()
             : line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
  return true;
}

// Warnings for a source file that others may change or read.
void checkSourceFileMode(const std::string& path, const struct stat& info,
                         std::vector<std::string>& warnings) {
  if (!S_ISREG(info.st_mode)) {
    return;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    warnings.push_back(path + " may be changed by others than its owner (mode " +
                       modeText(info.st_mode) +
                       "), who may then choose what the server opens: chmod 600 " + path);
  }
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    warnings.push_back(path + " may be read by others than its owner (mode " +
                       modeText(info.st_mode) + "), so a password in it is not secret: chmod 600 " +
                       path);
  }
}

}  // namespace

bool sourceFromFile(const std::string& path, std::string& source,
                    std::vector<std::string>& warnings, std::string& problem) {
  // A named pipe with no writer must not hold the start: it reads as empty.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    problem = "cannot read the source from " + path + ": " + std::strerror(errno);
    return false;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  struct stat info {};
  if (fstat(fd, &info) == 0) {
    checkSourceFileMode(path, info, warnings);
  }
  std::string line;
  const bool whole = readFirstLine(fd, line);
  close(fd);
  if (!whole) {
    problem = "cannot read the source from " + path + ": its first line is longer than " +
              std::to_string(kLongestSourceLine) + " bytes";
    return false;
  }
  if (!line.empty()) {
    source = line;
  }
  return true;
}
