/*
 * Turns what libsrt and FFmpeg log into something the server can use. A libsrt line is trimmed,
 * searched for a refused passphrase and handed to one sink that the threads share under a mutex.
 * FFmpeg's error lines are stored per thread instead, and come out again through ffmpegReason().
 * So forgetFfmpegError(), the FFmpeg call and ffmpegReason() belong on the same thread, in that
 * order.
 */
#include "sources/library_log.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "redact.h"

#ifdef VC_WITH_SRT
#include <srt/srt.h>
#endif

namespace {

std::mutex sinkMutex;
std::function<void(const std::string&)> librarySink;
std::atomic<bool> refusedPassphrase{false};

void pass(const std::string& line) {
  const std::lock_guard<std::mutex> lock(sinkMutex);
  // The sink runs with the mutex held, so it gets one line at a time, and must not itself cause a
  // line to be passed or set another sink.
  if (librarySink) {
    librarySink(line);
  }
}

// What FFmpeg wrote on this thread: the line it is writing, in parts, and the
// last whole error line.
thread_local std::string ffmpegLine;
thread_local std::string ffmpegError;

void ffmpegLog(void* /*context*/, int level, const char* format, va_list arguments) {
  if (level > AV_LOG_ERROR) {
    return;
  }
  char text[1024];
  std::vsnprintf(text, sizeof text, format, arguments);
  ffmpegLine += text;
  // One line may come in several calls; its newline completes it, and it then replaces the error
  // kept before.
  if (!ffmpegLine.empty() && ffmpegLine.back() == '\n') {
    ffmpegLine.pop_back();
    ffmpegError = ffmpegLine;
    ffmpegLine.clear();
  }
}

#ifdef VC_WITH_SRT
void srtLine(void* /*opaque*/, int /*level*/, const char* /*file*/, int /*line*/,
             const char* /*area*/, const char* message) {
  std::string text = message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  // The handler is given text and no reason code, so a refusal is recognised by libsrt's own
  // wording for it.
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

void keepFfmpegErrors() {
  av_log_set_callback(&ffmpegLog);
}

void forgetFfmpegError() {
  ffmpegLine.clear();
  ffmpegError.clear();
}

std::string ffmpegReason(int code, const std::string& codeText) {
  const bool saysNothing =
      code == AVERROR(EIO) || code == AVERROR_UNKNOWN || code == AVERROR_EXTERNAL;
  return saysNothing && !ffmpegError.empty() ? withoutSecrets(ffmpegError) : codeText;
}
