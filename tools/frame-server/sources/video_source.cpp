#include "sources/video_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

#include "modules/loader.h"
#include "modules/parts.h"
#include "sources/ahead_source.h"
#include "sources/fit.h"
#include "sources/media_decoder.h"
#include "sources/picture_size.h"
#include "sources/source.h"
#include "text_helpers.h"
#include "wire.h"

void fitFrame(const cv::Mat& picture, cv::Mat& frame, bool stretch) {
  cv::Mat bgr = picture;
  if (picture.depth() == CV_16U) {
    picture.convertTo(bgr, CV_8U, 1.0 / 256);
  } else if (picture.depth() != CV_8U) {
    picture.convertTo(bgr, CV_8U, 255.0);  // floating point images run from 0 to 1
  }
  if (bgr.channels() == 2) {
    cv::extractChannel(bgr, bgr, 0);  // grey and alpha
  }
  if (bgr.channels() == 1) {
    cv::cvtColor(bgr, bgr, cv::COLOR_GRAY2BGR);
  } else if (bgr.channels() == 4) {
    cv::cvtColor(bgr, bgr, cv::COLOR_BGRA2BGR);
  } else if (bgr.channels() != 3) {
    CV_Error(cv::Error::StsBadArg, "a picture of " + std::to_string(bgr.channels()) +
                                       " channels, where 1 to 4 are shown");
  }

  const cv::Size full(wire::kColumns, wire::kRows);
  if (bgr.size() == full) {
    bgr.copyTo(frame);
    return;
  }
  const cv::Rect area = pictureArea(bgr.cols, bgr.rows, 1.0, stretch);
  clearBars(frame, area);
  cv::Mat target = frame(area);
  const bool shrinks = area.width < bgr.cols || area.height < bgr.rows;
  cv::resize(bgr, target, area.size(), 0, 0,
             stretch || shrinks ? cv::INTER_AREA : cv::INTER_LINEAR);
}

namespace {

// One still image, sent as a source of one frame.
class ImageSource : public FrameSource {
 public:
  ImageSource(const cv::Mat& image, bool stretch) {
    frame_.create(wire::kRows, wire::kColumns, CV_8UC3);
    fitFrame(image, frame_, stretch);
  }
  bool next(cv::Mat& frame) override {
    if (sent_) {
      return false;
    }
    frame_.copyTo(frame);
    sent_ = true;
    return true;
  }
  bool rewind() override {
    sent_ = false;
    return true;
  }

 private:
  cv::Mat frame_;
  bool sent_ = false;
};

// A video file, decoded picture by picture, each with its own timestamp.
class VideoFileSource : public FrameSource {
 public:
  VideoFileSource(const std::string& path, const SourceSettings& settings)
      : path_(path), url_("file:" + path) {
    settings_.stretch = settings.stretch;
    settings_.mostPixels = static_cast<std::int64_t>(settings.maxMegapixels * 1e6);
  }

  bool open(std::string& error) {
    // As a file, whatever its name: a:b.mp4 is no URL of protocol a.
    decoder_ = MediaDecoder::open(url_, settings_, error);
    return decoder_ != nullptr;
  }

  bool next(cv::Mat& frame) override {
    problem_.clear();
    if (!decoder_->decode(problem_)) {
      return false;
    }
    decoder_->fit(frame);
    return true;
  }

  bool rewind() override {
    // Seeking back is not exact with every codec; opening again is.
    decoder_.reset();
    return open(problem_);
  }

  double nativeFps() const override { return decoder_ ? decoder_->fps() : 0; }
  double timestamp() const override { return decoder_ ? decoder_->timestamp() : std::nan(""); }
  bool failed() const override { return !problem_.empty(); }
  std::string problem() const override { return problem_.empty() ? "" : path_ + ": " + problem_; }

 private:
  std::string path_;
  std::string url_;
  MediaSettings settings_;
  std::unique_ptr<MediaDecoder> decoder_;
  std::string problem_;
};

// An image file's bytes may be this many times its pixels at most: four
// channels of 32-bit floats, as a PFM or TIFF file holds them uncompressed.
constexpr double kMostImageBytesPerPixel = 16;

// What went wrong in the image library, in a few words.
std::string libraryFailure(const std::exception& failure) {
  const auto* opencv = dynamic_cast<const cv::Exception*>(&failure);
  if (opencv == nullptr) {
    return failure.what();
  }
  return opencv->err + (opencv->func.empty() ? "" : " in " + opencv->func);
}

// "8192x8192 (67.1 megapixels)"
std::string pictureSize(std::uint64_t width, std::uint64_t height) {
  char text[96];
  std::snprintf(text, sizeof text, "%llux%llu (%.1f megapixels)",
                static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                static_cast<double>(width) * static_cast<double>(height) / 1e6);
  return text;
}

bool readWhole(int fd, std::string& bytes) {
  for (std::size_t have = 0; have < bytes.size();) {
    const ssize_t got = pread(fd, &bytes[have], bytes.size() - have, static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    have += static_cast<std::size_t>(got);
  }
  return true;
}

// An image, its size read from its header first and held to --max-megapixels,
// then decoded from the bytes read.
std::unique_ptr<FrameSource> openImage(int fd, const std::string& path, std::size_t size,
                                       const char* format, const SourceSettings& settings,
                                       std::string& error) {
  const double mostPixels = settings.maxMegapixels * 1e6;
  const std::string name = "'" + path + "'";
  if (static_cast<double>(size) > mostPixels * kMostImageBytesPerPixel) {
    error = "cannot decode " + name + ": a " + format + " file of " + std::to_string(size >> 20) +
            " MB, more than an image of --max-megapixels " + shortNumber(settings.maxMegapixels) +
            " can hold";
    return nullptr;
  }
  std::string bytes(size, '\0');
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  if (!readWhole(fd, bytes)) {
    error = "cannot read " + name + ": " + (errno != 0 ? std::strerror(errno) : "it grew shorter");
    return nullptr;
  }
  if (!stillImageSize(bytes, width, height) || width == 0 || height == 0) {
    error = "cannot decode " + name + ": its " + format + " header is cut short or damaged";
    return nullptr;
  }
  if (static_cast<double>(width) * static_cast<double>(height) > mostPixels) {
    error = "cannot decode " + name + ": a " + format + " picture of " +
            pictureSize(width, height) + ", more than the " + shortNumber(settings.maxMegapixels) +
            " megapixels that --max-megapixels allows";
    return nullptr;
  }
  std::string why;
  const auto decode = partFunctionAs<parts::DecodeImage>(parts::kImages, parts::kDecodeImage, why);
  cv::Mat image;
  if (decode == nullptr ||
      !decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &image, &why)) {
    error = "cannot decode " + name + ": " + why;
    return nullptr;
  }
  if (image.empty()) {
    error = "cannot decode " + name + ": the image library could not read its " + format + " data";
    return nullptr;
  }
  try {
    return std::make_unique<ImageSource>(image, settings.stretch);
  } catch (const std::exception& failure) {
    error = "cannot decode " + name + ": " + libraryFailure(failure);
  }
  return nullptr;
}

// A video file, read once through to its first frame before it is trusted.
std::unique_ptr<FrameSource> openVideo(const std::string& path, const SourceSettings& settings,
                                       std::string& error) {
  auto source = std::make_unique<VideoFileSource>(path, settings);
  std::string why;
  if (!source->open(why)) {
    error =
        "cannot decode '" + path + "': not a video file or image that can be read (" + why + ")";
    return nullptr;
  }
  // A file that opens but yields no frame is as useless as one that does not open.
  cv::Mat probe(wire::kRows, wire::kColumns, CV_8UC3);
  if (!source->next(probe) || !source->rewind()) {
    error = "cannot decode '" + path + "': no frame could be read from it";
    return nullptr;
  }
  // Decoding a 1080p frame takes about as long as a frame lasts at 60 frames/s.
  return std::make_unique<AheadSource>(std::move(source), settings.loop);
}

}  // namespace

std::unique_ptr<FrameSource> openVideoFile(const std::string& path, const SourceSettings& settings,
                                           std::string& error) {
  // Opened without waiting, so that a pipe or a device cannot hold the server up.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = cannotOpen("'" + path + "'", path, errno);
    // A word that is no path may have meant another kind of source.
    if (path.find_first_of("/.") == std::string::npos) {
      error +=
          " (a source is pattern, raw:PATH, -, camera:N, a URL such as rtsp://HOST/PATH, "
          "or the path of a video file or image)";
    }
    return nullptr;
  }
  struct stat info {};
  std::string head(kImageSignatureBytes, '\0');
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const ssize_t got = regular ? pread(fd, &head[0], head.size(), 0) : 0;
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  const char* format = stillImageFormat(head);
  std::unique_ptr<FrameSource> source;
  if (!regular) {
    error = "cannot open '" + path + "': it is " + notARegularFile(info.st_mode) +
            ", not a video file or image";
  } else if (format != nullptr) {
    source = openImage(fd, path, static_cast<std::size_t>(info.st_size), format, settings, error);
  }
  close(fd);
  return regular && format == nullptr ? openVideo(path, settings, error) : std::move(source);
}
