/*
 * Sorts out a source by its kind: first whether the command line makes sense, then the opening
 * itself. sourceProblem() checks the options against the kind, then the form of a camera's name,
 * then a URL's scheme or what stands at a path, and returns the first problem it meets. It opens
 * no source, so a path that does not exist yet passes. openSource() builds the sources that are
 * not live and reports a failure through error, which lets a caller try again later.
 */
#include "sources/open.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "sources/media_decoder.h"
#include "sources/pattern.h"
#include "sources/raw_source.h"
#include "sources/video_source.h"

namespace {

// A URL's scheme, which the libraries know in small letters only.
std::string schemeProblem(const std::string& source) {
  const std::string scheme = source.substr(0, source.find("://"));
  std::string lower = scheme;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!MediaDecoder::knowsScheme(lower)) {
    return "unknown scheme '" + scheme + "' in '" + source +
           "': a URL is rtsp://, rtsps://, http://, https://, udp://, rtp://, srt://, tcp:// "
           "or another protocol of FFmpeg's libavformat";
  }
  if (lower != scheme) {
    return "the scheme of '" + source + "' is written '" + scheme +
           "': the libraries take it in small letters only, as " + lower + "://";
  }
  return {};
}

// A path that is there but is no file to read frames or pictures from: a
// folder, and for a video file or image, a pipe or a device too, which would
// hold the start up.
std::string pathProblem(const SourceSettings& settings) {
  const SourceKind kind = kindOf(settings.source);
  const bool raw = kind == SourceKind::kRawFile;
  const std::string path =
      raw ? settings.source.substr(std::strlen("raw:")) : pathOfFile(settings.source);
  struct stat info {};
  // A path that stat() cannot reach is no problem of the command line: it may appear later, and
  // opening it gives the verdict.
  if ((!raw && kind != SourceKind::kFile) || stat(path.c_str(), &info) != 0) {
    return {};
  }
  const std::string what = notARegularFile(info.st_mode);
  // Raw frames may come from a pipe, so of the things that are not regular files only a folder is
  // refused for raw:PATH.
  if (raw) {
    return S_ISDIR(info.st_mode) ? "--source " + settings.source + ": " + path +
                                       " is a folder; raw:PATH names a file or a pipe of raw "
                                       "frames"
                                 : std::string();
  }
  if (what.empty()) {
    return {};
  }
  std::string problem = "cannot open '" + path + "': it is " + what + ", not a video file or image";
  // Where the path is usable under another prefix, the message names it: a pipe at /tmp/p is
  // offered as raw:/tmp/p.
  if (S_ISFIFO(info.st_mode)) {
    problem += "; raw frames from a pipe are raw:" + path;
  } else if (S_ISCHR(info.st_mode) && path.rfind("/dev/video", 0) == 0) {
    problem += "; a camera is camera:" + path;
  }
  return problem;
}

}  // namespace

std::string sourceProblem(const SourceSettings& settings) {
  const std::string& source = settings.source;
  const SourceKind kind = kindOf(source);
  if (settings.live && kind != SourceKind::kStandardInput && kind != SourceKind::kRawFile) {
    return "--live is for raw input (- or raw:PATH); URLs and cameras are live anyway";
  }
  if (kind == SourceKind::kRawFile && source.size() == std::strlen("raw:")) {
    return "--source raw: needs a path, as in raw:frames.bgr";
  }
  // Only standard input and raw:PATH get this far with --live, so "-" with both options is
  // answered here and not by the check below.
  if (settings.live && settings.loop) {
    return "--loop does not go with --live: a live source that ends is opened again anyway";
  }
  if (kind == SourceKind::kStandardInput && settings.loop) {
    return "--source -: standard input cannot be started again, so --loop does not go with it";
  }
  // cameraDevice() needs somewhere to put its results; here only whether the name can be read
  // counts.
  int index = 0;
  std::string path;
  if (kind == SourceKind::kCamera && !cameraDevice(source, index, path)) {
    return "malformed source '" + source +
           "': camera:N needs a device number, as in camera:0, or a device path, as in "
           "camera:/dev/video2";
  }
  if (kind == SourceKind::kUrl) {
    return schemeProblem(source);
  }
  return pathProblem(settings);
}

std::vector<std::string> whatChangesNothing(const SourceSettings& settings, bool asService) {
  const SourceKind kind = kindOf(settings.source);
  if (settings.loop && !asService && (kind == SourceKind::kUrl || kind == SourceKind::kCamera)) {
    return {
        "--loop changes nothing for a live source (a URL or a camera), which is opened again "
        "whenever it ends"};
  }
  return {};
}

std::unique_ptr<FrameSource> openSource(const SourceSettings& settings, std::string& error,
                                        int stopFd) {
  const std::string& source = settings.source;
  switch (kindOf(source)) {
    case SourceKind::kPattern:
      return std::make_unique<PatternSource>();
    case SourceKind::kStandardInput:
      return openRaw("-", error, stopFd);
    case SourceKind::kRawFile:
      return openRaw(source.substr(std::strlen("raw:")), error, stopFd);
    case SourceKind::kFile:
      return openVideoFile(pathOfFile(source), settings, error);
    default:
      error = "'" + source + "' is a live source";  // not reached: the server opens those
      return nullptr;
  }
}
