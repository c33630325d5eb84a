// Where the server's lines go. On a terminal or into a file, as they are.
// Where standard error is the journal (systemd says so in JOURNAL_STREAM),
// each line goes to the journal with its fields: its priority, and its kind's
// MESSAGE_ID; should the journal not take it, it goes to standard error with
// its priority as a "<N>" prefix, which the journal reads too.
#pragma once

#include <cstdio>
#include <string>

#include "journal/events.h"

namespace journal {

// Whether out is the journal's stream: JOURNAL_STREAM names its device and inode.
bool isJournal(std::FILE* out);

// Writes text as one line, the program's name ("frame-server: ") before it,
// of event's kind; toJournal: out is the journal's (isJournal).
void write(std::FILE* out, bool toJournal, Event event, const std::string& text);

// The name before each line and the journal's SYSLOG_IDENTIFIER:
// "frame-server", unless a program that shares these lines (frame-relay)
// names itself, once, before its first line.
void nameProgram(const char* program);
const char* programName();

}  // namespace journal
