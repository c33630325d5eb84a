/*
 * Leads a program's metrics to an HTTP endpoint and a file. open makes the listener and writes the
 * file once, serve starts the thread that answers on that listener, write renews the file and
 * close joins the thread. Connections made between open and serve wait in the kernel.
 */
#include "metrics/outlets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "metrics/process.h"
#include "networks.h"

namespace metrics {

// Splits at the last colon and sets bind and port only when both halves are good; on a bad value
// they stay as they were.
Problem readScrapeAddress(const std::string& value, const std::string& flag, std::string& bind,
                          int& port) {
  const std::size_t colon = value.rfind(':');
  in_addr address{};
  long long number = 0;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, value.substr(0, colon).c_str(), &address) != 1 ||
      !readWholeNumber(value.substr(colon + 1), 0, 65535, number)) {
    return badValue(value, flag, "an IPv4 address and a port, as in 127.0.0.1:9464");
  }
  bind = value.substr(0, colon);
  port = static_cast<int>(number);
  return {};
}

Outlets::Outlets(Where where, Render render)
    : where_(std::move(where)), render_(std::move(render)) {}

Outlets::~Outlets() {
  close();
}

bool Outlets::open(bool limited) {
  if (!where_.bind.empty()) {
    std::string error;
    listener_.reset(listenForScrapers(where_.bind, where_.port, error));
    if (!listener_.valid()) {
      sayAtStart("cannot listen for metrics on " + where_.bind + ":" + std::to_string(where_.port) +
                     ": " + error,
                 Event::kError);
      return false;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // Asked back from the kernel because port 0 lets it choose: the line said must name the port
    // really taken.
    getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    sayAtStart("metrics on http://" + addressAndPort(bound) + "/metrics");
    if (!isLoopback(ntohl(bound.sin_addr.s_addr)) && !limited) {
      sayAtStart("warning: every host that can reach " + addressAndPort(bound) +
                     " may read the metrics; to limit who may, give --allow CIDR[,CIDR...]",
                 Event::kWarning);
    }
  }
  if (!where_.file.empty()) {
    file_.emplace(where_.file);
    std::string error;
    // The first write comes at the start so that a path that cannot be written stops the program
    // there, not later. render_ must therefore be ready before open.
    if (!file_->write(render_(true), error)) {
      sayAtStart("cannot write the metrics file " + where_.file + ": " + error, Event::kError);
      return false;
    }
  }
  return true;
}

void Outlets::serve(std::function<bool(std::uint32_t)> allowed, const Stop& stop,
                    Console& console) {
  // Without a listener there is nothing to serve, and a second call leaves the running endpoint
  // alone.
  if (!listener_.valid() || endpoint_) {
    return;
  }
  // The lambda runs on the endpoint's thread and holds this, so the endpoint must end before the
  // Outlets does. write may call render_ from another thread meanwhile, so render_ must bear calls
  // at the same time.
  endpoint_ = std::make_unique<Endpoint>(
      listener_.get(), std::move(allowed),
      [this] {
        TextWriter process;
        writeProcess(process);
        return render_(true) + process.text();
      },
      stop, console);
}

void Outlets::close() {
  // Destroying the endpoint joins its thread; a second close finds none and does nothing.
  endpoint_.reset();
}

void Outlets::write(Console& console, bool running) {
  if (!file_) {
    return;
  }
  std::string error;
  if (file_->write(render_(running), error)) {
    // Success forgets the last failure, so that the same one is said again should it come back.
    fileProblem_.clear();
  } else if (error != fileProblem_) {
    console.line("cannot write the metrics file " + where_.file + ": " + error, Event::kError);
    fileProblem_ = error;
  }
}

}  // namespace metrics
