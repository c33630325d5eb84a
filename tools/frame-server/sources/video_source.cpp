#include "sources/video_source.h"

#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "sources/ahead_source.h"
#include "sources/fit.h"
#include "sources/media_decoder.h"
#include "sources/source.h"
#include "wire.h"

void fitFrame(const cv::Mat& picture, cv::Mat& frame, bool stretch) {
  cv::Mat bgr = picture;
  if (picture.depth() == CV_16U) {
    picture.convertTo(bgr, CV_8U, 1.0 / 256);
  } else if (picture.depth() != CV_8U) {
    picture.convertTo(bgr, CV_8U, 255.0);  // floating point images run from 0 to 1
  }
  if (bgr.channels() == 1) {
    cv::cvtColor(bgr, bgr, cv::COLOR_GRAY2BGR);
  } else if (bgr.channels() == 4) {
    cv::cvtColor(bgr, bgr, cv::COLOR_BGRA2BGR);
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
  VideoFileSource(std::string path, bool stretch) : path_(std::move(path)) {
    settings_.stretch = stretch;
  }

  bool open(std::string& error) {
    decoder_ = MediaDecoder::open(path_, settings_, error);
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
  MediaSettings settings_;
  std::unique_ptr<MediaDecoder> decoder_;
  std::string problem_;
};

}  // namespace

std::unique_ptr<FrameSource> openVideoFile(const std::string& path, const SourceSettings& settings,
                                           std::string& error) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    error = cannotOpen("'" + path + "'", path, errno);
    // A word that is no path may have meant another kind of source.
    if (path.find_first_of("/.") == std::string::npos) {
      error +=
          " (a source is pattern, raw:PATH, -, camera:N, a URL such as rtsp://HOST/PATH, "
          "or the path of a video file or image)";
    }
    return nullptr;
  }
  if (S_ISDIR(info.st_mode)) {
    error = "cannot open '" + path + "': it is a folder, not a video file or image";
    return nullptr;
  }
  const cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
  if (!image.empty()) {
    return std::make_unique<ImageSource>(image, settings.stretch);
  }
  auto source = std::make_unique<VideoFileSource>(path, settings.stretch);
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
