#include "sources/open.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "sources/media_decoder.h"
#include "sources/pattern.h"
#include "sources/raw_source.h"
#include "sources/video_source.h"

std::string sourceProblem(const SourceSettings& settings) {
  const std::string& source = settings.source;
  const SourceKind kind = kindOf(source);
  if (settings.live && kind != SourceKind::kStandardInput && kind != SourceKind::kRawFile) {
    return "--live is for raw input (- or raw:PATH); URLs and cameras are live anyway";
  }
  if (kind == SourceKind::kRawFile && source.size() == std::strlen("raw:")) {
    return "--source raw: needs a path, as in raw:frames.bgr";
  }
  if (settings.live && settings.loop) {
    return "--loop does not go with --live: a live source that ends is opened again anyway";
  }
  if (kind == SourceKind::kStandardInput && settings.loop) {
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

std::unique_ptr<FrameSource> openSource(const SourceSettings& settings, std::string& error) {
  const std::string& source = settings.source;
  switch (kindOf(source)) {
    case SourceKind::kPattern:
      return std::make_unique<PatternSource>();
    case SourceKind::kStandardInput:
      return openRaw("-", error);
    case SourceKind::kRawFile:
      return openRaw(source.substr(std::strlen("raw:")), error);
    case SourceKind::kFile:
      return openVideoFile(source.rfind("file://", 0) == 0 ? source.substr(7) : source, settings,
                           error);
    default:
      error = "'" + source + "' is a live source";  // not reached: the server opens those
      return nullptr;
  }
}
