// What the media libraries say. FFmpeg's own log is kept quiet: what fails
// comes back through the results, in the server's words. libsrt writes its
// lines itself; they come through the server's log instead, and a camera's
// refusal of the SRT passphrase is noticed among them.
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
