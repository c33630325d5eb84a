/*
 * Checks the values of a command line and lays out the text of its messages and help. The two
 * readers take the whole text or nothing and leave value untouched on failure, so a setter can
 * turn false straight into a badValue message. No state is kept between calls.
 */
#include "command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

Problem badValue(const std::string& value, const std::string& flag, const std::string& need) {
  return "bad value '" + value + "' for " + flag + ": " + need + " is needed";
}

bool readWholeNumber(const std::string& text, long long low, long long high, long long& value) {
  // Digits first shuts out what strtoll would skip or take, a leading space or sign, so "-1" fails
  // even where low is negative.
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0])) == 0) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  // strtoll clamps on overflow and tells of it only through errno; *end refuses a tail, as in
  // "25x".
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) {
    return false;
  }
  value = parsed;
  return true;
}

bool readNumber(const std::string& text, double low, double high, double& value) {
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0])) == 0) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < low || parsed > high) {
    return false;
  }
  value = parsed;
  return true;
}

std::string alternatives(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Two words give "a or b"; of three, the second is led by ", " and the last by " or ".
    text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  }
  return text;
}

std::string wrapped(const std::string& text, std::size_t indent, std::size_t width) {
  std::string out;
  std::istringstream pieces(text);
  bool firstPiece = true;
  for (std::string piece; std::getline(pieces, piece);) {
    if (!firstPiece) {
      out += "\n" + std::string(indent, ' ');
    }
    firstPiece = false;
    if (!piece.empty() && piece[0] == ' ') {
      out += piece;  // a line laid out as it is written
      continue;
    }
    std::size_t column = indent;
    std::istringstream words(piece);
    for (std::string word; words >> word;) {
      std::replace(word.begin(), word.end(), '~', ' ');
      // With width 80, a 10-letter word at column 69 still fits (69 + 1 + 10), at 70 it moves
      // down. A word too long for any line stands alone, uncut.
      if (column > indent && column + 1 + word.size() > width) {
        out += "\n" + std::string(indent, ' ');
        column = indent;
      } else if (column > indent) {
        out += ' ';
        ++column;
      }
      out += word;
      column += word.size();
    }
  }
  return out;
}
