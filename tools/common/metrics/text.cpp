/*
 * Builds the metrics text by appending to one string. The order is the caller's to keep: family
 * first, then its samples, before the next family. Only label values are escaped; names and help
 * go in as given.
 */
#include "metrics/text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace metrics {

namespace {

// A label's value: backslash, double quote and newline escaped.
std::string escaped(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string formatNumber(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  char text[40];
  // 15 digits keep 0.1 as "0.1", where 17 would give 0.10000000000000001. A value such as 0.1 +
  // 0.2 does not survive 15, and 17 are enough for any double.
  for (const int digits : {15, 17}) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) {
      break;
    }
  }
  return text;
}

void TextWriter::family(const std::string& name, const char* type, const std::string& help) {
  text_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void TextWriter::sample(const std::string& name, double value, const Labels& labels) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      text_ += (i == 0 ? "" : ",") + labels[i].first + "=\"" + escaped(labels[i].second) + "\"";
    }
    text_ += '}';
  }
  text_ += " " + formatNumber(value) + "\n";
}

}  // namespace metrics
