/*
 * Writes log lines while keeping a status block below them on a terminal. Each log line erases the
 * block, is written in its place and has the block drawn again beneath it; shown_ holds the block
 * between calls. Elsewhere the status is written as an ordinary line and shown_ stays empty, which
 * makes erase and draw do nothing. One mutex covers each whole sequence, so lines from several
 * threads don't mix with a redraw.
 */
#include "console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "journal/journal.h"
#include "redact.h"

void sayAtStart(const std::string& text, Event event) {
  journal::write(stderr, journal::isJournal(stderr), event, withoutSecrets(text));
  std::fflush(stderr);
}

Console::Console(bool showStatus, std::FILE* out)
    : out_(out),
      showStatus_(showStatus),
      terminal_(isatty(fileno(out)) == 1),
      journal_(journal::isJournal(out)) {}

void Console::line(const std::string& text, Event event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  erase();
  journal::write(out_, journal_, event, withoutSecrets(text));
  draw();
  std::fflush(out_);
}

void Console::status(const std::string& heading, const std::vector<std::string>& viewers) {
  if (!showStatus_) {
    return;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!terminal_) {
    if (!heading.empty()) {
      std::string text = heading;
      for (const std::string& viewer : viewers) {
        text += "; " + viewer;
      }
      journal::write(out_, journal_, Event::kInfo, withoutSecrets(text));
      std::fflush(out_);
    }
    return;
  }
  // Erase comes before shown_ changes, because it counts the old block's lines to find its top.
  erase();
  shown_.clear();
  if (!heading.empty()) {
    shown_.push_back(std::string(journal::programName()) + ": " + withoutSecrets(heading));
    for (const std::string& viewer : viewers) {
      shown_.push_back("  " + viewer);
    }
  }
  draw();
  std::fflush(out_);
}

void Console::erase() {
  if (shown_.empty()) {
    return;
  }
  // The cursor stands at the end of the block's last line.
  std::fputs("\r", out_);
  // From the last of three lines the cursor goes up two, then all below is cleared.
  for (std::size_t i = 1; i < shown_.size(); ++i) {
    std::fputs("\033[A", out_);
  }
  std::fputs("\033[J", out_);
}

void Console::draw() {
  // A line that wrapped would throw the next erase off by a line, so each one
  // is cut to the terminal's width.
  winsize size{};
  // One column short of the edge: 80 columns leave 79. Zero means that the width is unknown and
  // nothing is cut.
  const std::size_t width =
      ioctl(fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1U : 0;
  for (std::size_t i = 0; i < shown_.size(); ++i) {
    const std::string& text = shown_[i];
    std::fprintf(out_, "%s%s", i == 0 ? "" : "\n",
                 (width > 0 && text.size() > width ? text.substr(0, width) : text).c_str());
  }
}
