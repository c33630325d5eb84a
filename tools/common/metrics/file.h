// The metrics as a file (--metrics-file PATH), for node exporter's textfile
// reader, for a program that comes and goes: the text goes to a temporary
// file in the same folder, readable by all whatever the umask (0644), which
// is then renamed over PATH, so that a reader finds either the last whole
// text or the one before it, never a part.
#pragma once

#include <string>

namespace metrics {

class MetricsFile {
 public:
  explicit MetricsFile(std::string path) : path_(std::move(path)) {}

  // False, with error saying why, when it could not be written.
  bool write(const std::string& text, std::string& error) const;

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
};

}  // namespace metrics
