// A program's options as one table: for each, its name, the name of its
// value, its default, how it sets its field (and within what range) and its
// help. The parser (getopt_long) and --help are both made from the table,
// so that neither can say what the other does not. Used by frame-server and
// by the benchmark.
#pragma once

#include <getopt.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "text_helpers.h"

// What is wrong with a command line, in one line; empty when nothing is.
using Problem = std::string;

template <typename Settings>
struct Option {
  // Sets value into the settings; flag is the option as the user wrote it
  // ("--port"), for the message.
  using Set = std::function<Problem(Settings&, const std::string& value, const std::string& flag)>;

  // "port" for --port; empty for a heading of --help. A row named "help",
  // with no set, puts --help itself in its place.
  std::string name;
  std::string value;      // "N" for --port N; empty for a switch
  std::string byDefault;  // set before the command line is read, as if given; empty: none
  Set set;
  // A paragraph, or a heading's text. "{default}" marks where --help says the
  // default, otherwise it says it at the end; '\n' breaks a line, and a line
  // that starts with spaces stands as it is written; '~' is a space that
  // does not break.
  std::string help;
  std::string shownDefault{};  // what --help says the default is, where byDefault is not it
};

// What --help says an option's default is, empty for none.
template <typename Settings>
std::string shownDefault(const Option<Settings>& option) {
  return option.shownDefault.empty() ? option.byDefault : option.shownDefault;
}

enum class Parsed { kRun, kHelp, kError };

constexpr const char* kDefaultMarker = "{default}";

// --- Shared by every table (command_line.cpp).

// The message for a value that is not taken: "bad value 'x' for --port: a
// whole number from 0 to 65535 is needed".
Problem badValue(const std::string& value, const std::string& flag, const std::string& need);
// A whole number, or a number with fractions, from low to high: the whole
// text, digits first.
bool readWholeNumber(const std::string& text, long long low, long long high, long long& value);
bool readNumber(const std::string& text, double low, double high, double& value);
// "a, b or c"
std::string alternatives(const std::vector<std::string>& words);
// text cut into lines of at most width, the first after a lead of indent
// columns and each further one indented by as much.
std::string wrapped(const std::string& text, std::size_t indent, std::size_t width);

// --- Ways to set a field, for a table's Set.

template <typename Settings, typename Field>
typename Option<Settings>::Set wholeNumber(Field Settings::*field, long long low, long long high) {
  return [=](Settings& settings, const std::string& value, const std::string& flag) -> Problem {
    long long parsed = 0;
    if (!readWholeNumber(value, low, high, parsed)) {
      return badValue(value, flag,
                      "a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    }
    settings.*field = static_cast<Field>(parsed);
    return {};
  };
}

// need names what the number is: "a number of seconds", "a rate".
template <typename Settings, typename Field>
typename Option<Settings>::Set number(Field Settings::*field, double low, double high,
                                      const std::string& need) {
  return [=](Settings& settings, const std::string& value, const std::string& flag) -> Problem {
    double parsed = 0;
    if (!readNumber(value, low, high, parsed)) {
      return badValue(value, flag, need + " from " + shortNumber(low) + " to " + shortNumber(high));
    }
    settings.*field = parsed;
    return {};
  };
}

// One of the words, each with the value that it gives the field.
template <typename Settings, typename Field>
typename Option<Settings>::Set oneOf(Field Settings::*field,
                                     std::vector<std::pair<std::string, Field>> words) {
  return [=](Settings& settings, const std::string& value, const std::string& flag) -> Problem {
    std::vector<std::string> names;
    for (const auto& [word, meaning] : words) {
      if (word == value) {
        settings.*field = meaning;
        return {};
      }
      names.push_back(word);
    }
    return badValue(value, flag, alternatives(names));
  };
}

// Any text; an empty one is refused with needed, where that is given.
template <typename Settings>
typename Option<Settings>::Set text(std::string Settings::*field, const std::string& needed = {}) {
  return [=](Settings& settings, const std::string& value, const std::string& flag) -> Problem {
    if (value.empty() && !needed.empty()) {
      return flag + " needs " + needed;
    }
    settings.*field = value;
    return {};
  };
}

// A switch: the field becomes true.
template <typename Settings>
typename Option<Settings>::Set turnsOn(bool Settings::*field) {
  return [=](Settings& settings, const std::string&, const std::string&) -> Problem {
    settings.*field = true;
    return {};
  };
}

// The rows of table, for the settings of a larger program that holds them in
// member: a program whose table is another's with rows of its own.
template <typename Whole, typename Part>
std::vector<Option<Whole>> within(const std::vector<Option<Part>>& table, Part Whole::*member) {
  std::vector<Option<Whole>> rows;
  for (const Option<Part>& row : table) {
    Option<Whole> each{row.name, row.value, row.byDefault, nullptr, row.help, row.shownDefault};
    if (row.set) {
      each.set = [set = row.set, member](Whole& whole, const std::string& value,
                                         const std::string& flag) {
        return set(whole.*member, value, flag);
      };
    }
    rows.push_back(std::move(each));
  }
  return rows;
}

// --- The parser and the help.

// Sets each option's default, then what the command line gives, in order.
// kError, with problem set, at the first thing that is wrong.
template <typename Settings>
Parsed parseCommandLine(const std::vector<Option<Settings>>& table, int argc, char** argv,
                        Settings& settings, Problem& problem) {
  constexpr int kFirstRow = 256;  // past every short option's character
  std::vector<::option> longs;
  for (std::size_t row = 0; row < table.size(); ++row) {
    const Option<Settings>& option = table[row];
    if (option.name.empty() || !option.set) {
      continue;
    }
    if (!option.byDefault.empty()) {
      problem = option.set(settings, option.byDefault, "--" + option.name);
      if (!problem.empty()) {
        problem = "the default of --" + option.name + " is wrong: " + problem;
        return Parsed::kError;
      }
    }
    longs.push_back({option.name.c_str(), option.value.empty() ? no_argument : required_argument,
                     nullptr, kFirstRow + static_cast<int>(row)});
  }
  longs.push_back({"help", no_argument, nullptr, 'h'});
  longs.push_back({nullptr, 0, nullptr, 0});
  optind = 0;  // from the start, as glibc has it, should it have parsed before
  opterr = 0;  // the messages are this program's own
  for (;;) {
    const int got = getopt_long(argc, argv, ":h", longs.data(), nullptr);
    if (got == -1) {
      break;
    }
    const std::string given = argv[optind - 1];
    if (got == 'h') {
      return Parsed::kHelp;
    }
    if (got == ':') {
      problem = "option " + given + " needs a value";
      return Parsed::kError;
    }
    if (got == '?') {
      problem = optopt >= kFirstRow
                    ? "option " + given.substr(0, given.find('=')) + " takes no value"
                    : "unknown option '" + given + "'";
      return Parsed::kError;
    }
    const Option<Settings>& option = table[static_cast<std::size_t>(got - kFirstRow)];
    problem = option.set(settings, optarg != nullptr ? optarg : "", "--" + option.name);
    if (!problem.empty()) {
      return Parsed::kError;
    }
  }
  if (optind < argc) {
    problem = "unexpected argument '" + std::string(argv[optind]) +
              "': every setting is given with its option, such as --" + table.front().name + " " +
              table.front().value;
    return Parsed::kError;
  }
  return Parsed::kRun;
}

template <typename Settings>
std::string helpText(const std::vector<Option<Settings>>& table, const std::string& usage) {
  constexpr std::size_t kWidth = 80;
  constexpr std::size_t kHelpColumn = 23;
  std::string text = usage;
  for (const Option<Settings>& option : table) {
    if (option.name.empty()) {
      text += "\n" + wrapped(option.help, 0, kWidth) + "\n";
      continue;
    }
    std::string lead = "  --" + option.name + (option.value.empty() ? "" : " " + option.value);
    const std::string byDefault = shownDefault(option);
    const std::string said = byDefault.empty() ? "" : "(default " + byDefault + ")";
    std::string help = option.help;
    const std::size_t marker = help.find(kDefaultMarker);
    if (marker != std::string::npos) {
      help.replace(marker, std::string(kDefaultMarker).size(), said);
    } else if (!said.empty()) {
      help += " " + said;
    }
    if (lead.size() + 1 > kHelpColumn) {
      text += lead + "\n" + std::string(kHelpColumn, ' ');
    } else {
      text += lead + std::string(kHelpColumn - lead.size(), ' ');
    }
    text += wrapped(help, kHelpColumn, kWidth) + "\n";
  }
  return text;
}
