// Prometheus's standard metrics of a process (process_cpu_seconds_total and
// the others), as its client libraries export them, read from /proc.
#pragma once

#include "metrics/text.h"

namespace metrics {

void writeProcess(TextWriter& out);

}  // namespace metrics
