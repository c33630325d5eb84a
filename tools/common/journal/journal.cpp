/*
 * Puts the program's name before a line and sends it to a stream or, with its fields, to the
 * systemd journal. write does not look for the journal itself: it goes by the caller's toJournal.
 * The name is one pointer that every call shares without a lock.
 */
#include "journal/journal.h"

#include <sys/stat.h>
#include <unistd.h>

// The fields are the line's own: not where in the source it was written.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <cstdlib>
#include <string>

namespace journal {

namespace {

const char* identifier = "frame-server";
// Where the journal takes lines with their fields; sd_journal_send says
// nothing when it is not there.
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

bool sendWithFields(const EventKind& kind, const std::string& line) {
  if (access(kJournalSocket, W_OK) != 0) {
    return false;
  }
  const int priority = static_cast<int>(kind.priority);
  // A kind without a messageId goes without the field, since a null pointer must not reach "%s".
  if (kind.messageId != nullptr) {
    return sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=%d", priority, "MESSAGE_ID=%s",
                           kind.messageId, "SYSLOG_IDENTIFIER=%s", identifier, nullptr) >= 0;
  }
  return sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=%d", priority,
                         "SYSLOG_IDENTIFIER=%s", identifier, nullptr) >= 0;
}

}  // namespace

void nameProgram(const char* program) {
  // Only the pointer is kept, so the string must outlive every later write; a literal does.
  identifier = program;
}

const char* programName() {
  return identifier;
}

bool isJournal(std::FILE* out) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat info {};
  if (stream == nullptr || out == nullptr || fstat(fileno(out), &info) != 0) {
    return false;
  }
  // Device 8 and inode 1234 give "8:1234", which must equal the whole variable. An inherited
  // variable alone proves nothing, since out may have been redirected since.
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) == stream;
}

void write(std::FILE* out, bool toJournal, Event event, const std::string& text) {
  const std::string line = std::string(identifier) + ": " + text;
  if (!toJournal) {
    std::fprintf(out, "%s\n", line.c_str());
    return;
  }
  const EventKind& kind = kindOf(event);
  if (!sendWithFields(kind, line)) {
    std::fprintf(out, "<%d>%s\n", static_cast<int>(kind.priority), line.c_str());
  }
}

}  // namespace journal
