// The test's side of the frame server's metrics: a scrape of its endpoint
// over HTTP, the samples of a text, and what Prometheus's promtool says of
// one.
#pragma once

#include <map>
#include <string>

#include "support/process.h"

// The port in the server's "metrics on http://ADDRESS:PORT/metrics" line, 0 if none.
int metricsPort(const Process& server);

// What the endpoint on loopback port answers request with, whole (status
// line, headers and body), once it has closed the connection; empty if it
// closed without an answer.
std::string askEndpoint(int port, const std::string& request);
// The body of GET /metrics, empty if the answer was not 200.
std::string scrape(int port);

// Each sample of a text in Prometheus's format, by its name and labels as
// written ("frame_server_source_state{state=\"live\"}").
using Samples = std::map<std::string, double>;
Samples samplesOf(const std::string& text);
// The sample's value, or -1 where the text has none.
double valueOf(const Samples& samples, const std::string& series);

// What `promtool check metrics` says of text: empty when it passes. promtool
// is where the build has it (VC_PROMTOOL), or on the PATH.
std::string promtoolProblems(const std::string& text);
