#include "sources/source.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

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
      return options.source.size() > 4;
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

std::unique_ptr<FrameSource> openSource(const Options& options, std::string& error) {
  const std::string& source = options.source;
  if (options.live) {
    error = "--live is for raw input (- or raw:PATH); URLs and cameras are live anyway";
    return nullptr;
  }
  switch (kindOf(source)) {
    case SourceKind::kPattern:
      return std::make_unique<PatternSource>();
    case SourceKind::kStandardInput:
      return openRaw("-", options, error);
    case SourceKind::kRawFile:
      if (source.size() == 4) {
        error = "--source raw: needs a path, as in raw:frames.bgr";
        return nullptr;
      }
      return openRaw(source.substr(4), options, error);
    case SourceKind::kFile:
      return openVideoFile(source.rfind("file://", 0) == 0 ? source.substr(7) : source, options,
                           error);
    default:
      error = "'" + source + "' is a live source";  // not reached: main opens those
      return nullptr;
  }
}
