// The server's standard error, shared by every connection: log lines, and a
// status of the viewers once a second. On a terminal the status is a block of
// lines redrawn in place, below the log; otherwise it is one line a second.
// Whatever it writes has its secrets taken out (redact.h). Where standard
// error is the journal, each line goes there with its priority and its kind
// (journal/journal.h).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "journal/events.h"

// The status's period: on a terminal, and in a log or journal.
constexpr double kStatusOnTerminalS = 1;
constexpr double kStatusInLogS = 60;

// A line on standard error before the console runs (the start, its failures):
// the program's name ("frame-server: ") and text, its secrets taken out.
void sayAtStart(const std::string& text, Event event = Event::kInfo);

class Console {
 public:
  // Writes to out: standard error, unless a test has it otherwise.
  explicit Console(bool showStatus, std::FILE* out = stderr);

  // The program's name ("frame-server: ") and text, as a line of its own, of
  // event's kind.
  void line(const std::string& text, Event event = Event::kInfo);

  // Replaces the status: a heading and a line for each viewer. An empty
  // heading takes it away.
  void status(const std::string& heading, const std::vector<std::string>& viewers);

 private:
  void erase();  // with the lock held
  void draw();

  std::mutex mutex_;
  std::FILE* const out_;
  const bool showStatus_;
  const bool terminal_;
  const bool journal_;
  std::vector<std::string> shown_;  // the status block on the terminal, line by line
};
