/*
 * Sorts the text of --source into a kind and answers what follows from it: whether it is read
 * live, whether it names a file, which path or camera device it means. kindOf does the sorting,
 * and namesAFile and isLive switch on its result, so a new kind has to be considered in both.
 * pathOfFile and cameraDevice look at the prefix themselves. Nothing is kept between calls;
 * cannotOpen and notARegularFile supply words for error messages.
 */
#include "sources/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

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
      // The prefix must end at a folder boundary, so /home/a matches but /home2/a does not.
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

bool namesAFile(const std::string& source) {
  switch (kindOf(source)) {
    case SourceKind::kRawFile:
      // A bare "raw:" has no path to wait for.
      return source.size() > std::strlen("raw:");
    case SourceKind::kFile:
      return true;
    default:
      return false;
  }
}

std::string pathOfFile(const std::string& source) {
  return source.rfind("file://", 0) == 0 ? source.substr(std::strlen("file://")) : source;
}

std::string notARegularFile(mode_t mode) {
  if (S_ISREG(mode)) {
    return {};
  }
  if (S_ISDIR(mode)) {
    return "a folder";
  }
  if (S_ISFIFO(mode)) {
    return "a named pipe (FIFO)";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  return S_ISSOCK(mode) ? "a socket" : "not a regular file";
}

bool isLive(const SourceSettings& settings) {
  switch (kindOf(settings.source)) {
    case SourceKind::kCamera:
    case SourceKind::kUrl:
      return true;
    case SourceKind::kStandardInput:
    case SourceKind::kRawFile:
      return settings.live;
    default:
      return false;
  }
}

bool cameraDevice(const std::string& source, int& index, std::string& path) {
  // The source must begin with camera: already, as substr throws on a text shorter than the
  // prefix.
  const std::string device = source.substr(std::strlen("camera:"));
  if (!device.empty() && device[0] == '/') {
    index = -1;
    path = device;
    return true;
  }
  // At most four digits, so stoi cannot overflow; on false, index and path stay untouched.
  if (device.empty() || device.size() > 4 ||
      device.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  index = std::stoi(device);
  path = "/dev/video" + device;
  return true;
}
