/*
 * Collects libsrt's log lines from whatever thread they come on and passes them to one sink, under
 * a mutex. On the way each line is searched for a passphrase refusal, kept in an atomic flag that
 * a caller clears before opening a stream and asks after a failure.
 */
#include "sources/library_log.h"

#include <atomic>
#include <mutex>

#ifdef VC_WITH_SRT
#include <srt/srt.h>
#endif

namespace {

std::mutex sinkMutex;
std::function<void(const std::string&)> librarySink;
std::atomic<bool> refusedPassphrase{false};

// The sink runs with the mutex held, so its calls never overlap; one that came back here would
// deadlock.
void pass(const std::string& line) {
  const std::lock_guard<std::mutex> lock(sinkMutex);
  if (librarySink) {
    librarySink(line);
  }
}

#ifdef VC_WITH_SRT
void srtLine(void* /*opaque*/, int /*level*/, const char* /*file*/, int /*line*/,
             const char* /*area*/, const char* message) {
  std::string text = message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  // Matched by libsrt's own wording for each reason.
  for (const int reason : {SRT_REJ_BADSECRET, SRT_REJ_UNSECURE}) {
    if (text.find(srt_rejectreason_str(reason)) != std::string::npos) {
      refusedPassphrase = true;
    }
  }
  pass("srt: " + text);
}
#endif

}  // namespace

void passLibraryLinesTo(std::function<void(const std::string&)> sink) {
  {
    const std::lock_guard<std::mutex> lock(sinkMutex);
    librarySink = std::move(sink);
  }
#ifdef VC_WITH_SRT
  srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME | SRT_LOGF_DISABLE_SEVERITY |
                  SRT_LOGF_DISABLE_EOL);
  srt_setloghandler(nullptr, &srtLine);
#endif
}

void forgetSrtRefusals() {
  refusedPassphrase = false;
}

bool srtRefusedThePassphrase() {
  return refusedPassphrase;
}
