// Prometheus's text format, version 0.0.4: a family's HELP and TYPE lines,
// then its samples, one a line, as `name{label="value"} 12.5`.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace metrics {

// The Content-Type of that format.
constexpr const char* kTextFormat = "text/plain; version=0.0.4; charset=utf-8";

class TextWriter {
 public:
  using Labels = std::vector<std::pair<std::string, std::string>>;

  // type: counter, gauge or histogram.
  void family(const std::string& name, const char* type, const std::string& help);
  void sample(const std::string& name, double value, const Labels& labels = {});

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A number as the format writes it: the shortest that reads back the same,
// +Inf, -Inf or NaN.
std::string formatNumber(double value);

}  // namespace metrics
