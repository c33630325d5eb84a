/*
 * Writes a text beside its target and renames it into place. When a step fails, write removes the
 * temporary file, says why in error and leaves the target as it was.
 */
#include "metrics/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace metrics {

namespace {

constexpr mode_t kReadableByAll = 0644;

// A write may take only part of the text, so each goes on from done. A write of zero bytes counts
// as failure, or the loop might never end.
bool writeWhole(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

bool MetricsFile::write(const std::string& text, std::string& error) const {
  // In the same folder, so that the rename replaces PATH in one step; named
  // with a dot first and without the .prom ending, so that node exporter
  // does not read it meanwhile.
  const std::size_t slash = path_.rfind('/');
  // "/srv/app.prom" gives "/srv/" and "app.prom", hence "/srv/.app.prom.XXXXXX"; a path without a
  // slash means the current folder.
  const std::string folder = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  std::string pattern = folder + "." + name + ".XXXXXX";
  // mkostemp writes the name it chose over the Xs, so it needs a buffer that it may change.
  std::vector<char> temporary(pattern.begin(), pattern.end());
  temporary.push_back('\0');
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot write in " + (folder.empty() ? std::string(".") : folder) + ": " +
            std::strerror(errno);
    return false;
  }
  // mkostemp makes the file 0600, which would keep other users' readers out.
  const bool written = fchmod(fd, kReadableByAll) == 0 && writeWhole(fd, text);
  const int writeError = errno;
  // close stands first in the condition so that it runs even after a failed write.
  if (close(fd) != 0 || !written) {
    error = "cannot write " + std::string(temporary.data()) + ": " + std::strerror(writeError);
    unlink(temporary.data());
    return false;
  }
  if (std::rename(temporary.data(), path_.c_str()) != 0) {
    error = "cannot rename " + std::string(temporary.data()) + " to " + path_ + ": " +
            std::strerror(errno);
    unlink(temporary.data());
    return false;
  }
  return true;
}

}  // namespace metrics
