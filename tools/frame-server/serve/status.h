// The status: how many viewers stream and how many wait for a slot; for each
// that streams, frames sent, frames/s, MB/s and the frames it skipped; and
// where the source stands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "serve/worker.h"

class Status {
 public:
  explicit Status(const std::vector<std::unique_ptr<Worker>>& workers);

  struct Report {
    std::string heading;  // "2 viewers, 1 waiting for a slot; source live, 30.0 frames/s"
    std::vector<std::string> viewers;
  };
  // The rates over the seconds since the last take; waiting viewers wait for
  // a slot; source, if not empty, says where the source stands.
  Report take(double seconds, int waiting, const std::string& source);

 private:
  struct Sample {
    std::int64_t frames = 0;
    std::int64_t bytes = 0;
  };
  const std::vector<std::unique_ptr<Worker>>& workers_;
  std::vector<Sample> last_;
};
