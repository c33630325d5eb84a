#include "text_helpers.h"

#include <cstdio>

std::string shortNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string secondsText(double seconds) {
  return shortNumber(seconds) + " s";
}

std::string counted(long long count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}
