// A program's metrics on their two ways out, as its options give them: an
// endpoint that Prometheus scrapes (--metrics ADDRESS:PORT) and a file that
// node exporter's textfile reader reads (--metrics-file PATH); either, both
// or neither. The frame server and the relay make texts of their own; this
// is how each leaves them, with the same lines. The endpoint's text has the
// process's standard metrics after the program's own; the file's not, since
// node exporter has its own by those names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "command_line.h"
#include "console.h"
#include "descriptor.h"
#include "metrics/endpoint.h"
#include "metrics/file.h"
#include "stop.h"

namespace metrics {

// --metrics ADDRESS:PORT, read into bind and port; what is wrong with it, in
// the words of the options' table.
Problem readScrapeAddress(const std::string& value, const std::string& flag, std::string& bind,
                          int& port);

struct Where {
  std::string bind;  // the endpoint's IPv4 address; empty: no endpoint
  int port = 0;      // 0 takes a free one
  std::string file;  // empty: no file
};

class Outlets {
 public:
  // The program's text: as it stands (running), or as it leaves it at its exit.
  using Render = std::function<std::string(bool running)>;

  Outlets(Where where, Render render);
  ~Outlets();  // ends the endpoint: the stop must have been requested
  Outlets(const Outlets&) = delete;
  Outlets& operator=(const Outlets&) = delete;

  // Listens and writes the file a first time, each said at the start; false,
  // with its line said, where either cannot be had. limited: --allow names
  // the hosts that may connect (if not, an endpoint beyond this machine gets
  // a warning).
  bool open(bool limited);
  // Serves the endpoint, if there is one, on a thread of its own until stop;
  // allowed says whether a host (host byte order) may scrape.
  void serve(std::function<bool(std::uint32_t)> allowed, const Stop& stop, Console& console);
  // Ends the endpoint's thread: the stop must have been requested.
  void close();
  // The file written anew, if there is one; running false: as the program
  // leaves it at its exit. A failure is said once, until the file is written
  // again.
  void write(Console& console, bool running = true);

 private:
  const Where where_;
  const Render render_;
  Descriptor listener_;
  std::unique_ptr<Endpoint> endpoint_;
  std::optional<MetricsFile> file_;
  std::string fileProblem_;  // the last failure to write it, said once
};

}  // namespace metrics
