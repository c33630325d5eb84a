// What the media libraries say. FFmpeg's own log is kept quiet: what fails
// comes back through the results, in the server's words, but the last error
// that FFmpeg wrote is kept, for the reason that its result code does not give
// ("Failed to resolve hostname camera.example: ..." where the code says
// "Input/output error"). libsrt writes its lines itself; they come through the
// server's log instead, and a camera's refusal of the SRT passphrase is
// noticed among them.
#pragma once

#include <functional>
#include <string>

// From now on the libraries' lines go to sink, which may be called from any
// thread. Once, before the first stream is opened.
void passLibraryLinesTo(std::function<void(const std::string&)> sink);

// Whether libsrt has refused a connection for its passphrase (wrong, or
// missing on one side) since forgetSrtRefusals() was last called.
void forgetSrtRefusals();
bool srtRefusedThePassphrase();

// FFmpeg's lines go nowhere from now on, but its errors are kept, each thread
// its own (forgetFfmpegError, lastFfmpegError). Once, before FFmpeg is used.
void keepFfmpegErrors();

// Forgets what FFmpeg wrote on this thread, before a call whose failure may
// need its reason.
void forgetFfmpegError();

// The reason for a failure with FFmpeg's result code, whose text is given:
// that text, or, where the code says nothing of the cause (an input/output
// error, an unknown or an external library's error), the last error that
// FFmpeg wrote on this thread since forgetFfmpegError(), without secrets.
std::string ffmpegReason(int code, const std::string& codeText);
