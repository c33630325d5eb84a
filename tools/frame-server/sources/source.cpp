#include "sources/source.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "sources/media_decoder.h"
#include "sources/pattern.h"
#include "sources/raw_source.h"
#include "sources/video_source.h"

SourceKind kindOf(const std::string& source) {
  if (source == "pattern") {
    return SourceKind::kPattern;
  }
  if (source == "-") {
    return SourceKind::kStandardInput;
  }
  if (source.rfind("raw:", 0) == 0) {
    return SourceKind::kRawFile;
  }
  if (source.rfind("camera:", 0) == 0) {
    return SourceKind::kCamera;
  }
  // scheme://..., the scheme a letter and then letters, digits, + - or .
  const auto colon = source.find("://");
  if (colon != std::string::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(source[0])) != 0 &&
      source.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == colon) {
    return source.rfind("file://", 0) == 0 ? SourceKind::kFile : SourceKind::kUrl;
  }
  return SourceKind::kFile;
}

std::string cannotOpen(const std::string& name, const std::string& path, int error) {
  std::string text = "cannot open " + name + ": " + std::strerror(error);
  // A service with ProtectHome= sees these folders empty and closed to it;
  // systemd sets INVOCATION_ID in every service it runs.
  if ((error == EACCES || error == ENOENT) && std::getenv("INVOCATION_ID") != nullptr) {
    for (const char* hidden : {"/home", "/root", "/run/user"}) {
      const std::size_t length = std::strlen(hidden);
      if (path.compare(0, length, hidden) == 0 && (path.size() == length || path[length] == '/') &&
          access(hidden, X_OK) != 0) {
        return text + "; this service may not read " + hidden +
               " (ProtectHome= in its unit): put the file under /srv, as in "
               "/srv/frame-server/, readable by every user, and name it in the service's "
               "settings";
      }
    }
  }
  return text;
}

bool namesAFile(const Options& options) {
  switch (kindOf(options.source)) {
    case SourceKind::kRawFile:
      return options.source.size() > std::strlen("raw:");
    case SourceKind::kFile:
      return true;
    default:
      return false;
  }
}

bool isLive(const Options& options) {
  switch (kindOf(options.source)) {
    case SourceKind::kCamera:
    case SourceKind::kUrl:
      return true;
    case SourceKind::kStandardInput:
    case SourceKind::kRawFile:
      return options.live;
    default:
      return false;
  }
}

bool cameraDevice(const std::string& source, int& index, std::string& path) {
  const std::string device = source.substr(std::strlen("camera:"));
  if (!device.empty() && device[0] == '/') {
    index = -1;
    path = device;
    return true;
  }
  if (device.empty() || device.size() > 4 ||
      device.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  index = std::stoi(device);
  path = "/dev/video" + device;
  return true;
}

std::string sourceProblem(const Options& options) {
  const std::string& source = options.source;
  const SourceKind kind = kindOf(source);
  if (options.live && kind != SourceKind::kStandardInput && kind != SourceKind::kRawFile) {
    return "--live is for raw input (- or raw:PATH); URLs and cameras are live anyway";
  }
  if (kind == SourceKind::kRawFile && source.size() == std::strlen("raw:")) {
    return "--source raw: needs a path, as in raw:frames.bgr";
  }
  if (options.live && options.loop) {
    return "--loop does not go with --live: a live source that ends is opened again anyway";
  }
  if (kind == SourceKind::kStandardInput && options.loop) {
    return "--source -: standard input cannot be started again, so --loop does not go with it";
  }
  int index = 0;
  std::string path;
  if (kind == SourceKind::kCamera && !cameraDevice(source, index, path)) {
    return "malformed source '" + source +
           "': camera:N needs a device number, as in camera:0, or a device path, as in "
           "camera:/dev/video2";
  }
  if (kind == SourceKind::kUrl) {
    std::string scheme = source.substr(0, source.find("://"));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!MediaDecoder::knowsScheme(scheme)) {
      return "unknown scheme '" + scheme + "' in '" + source +
             "': a URL is rtsp://, rtsps://, http://, https://, udp://, rtp://, srt://, tcp:// "
             "or another protocol of FFmpeg's libavformat";
    }
  }
  return {};
}

std::unique_ptr<FrameSource> openSource(const Options& options, std::string& error) {
  const std::string& source = options.source;
  switch (kindOf(source)) {
    case SourceKind::kPattern:
      return std::make_unique<PatternSource>();
    case SourceKind::kStandardInput:
      return openRaw("-", error);
    case SourceKind::kRawFile:
      return openRaw(source.substr(std::strlen("raw:")), error);
    case SourceKind::kFile:
      return openVideoFile(source.rfind("file://", 0) == 0 ? source.substr(7) : source, options,
                           error);
    default:
      error = "'" + source + "' is a live source";  // not reached: the server opens those
      return nullptr;
  }
}
