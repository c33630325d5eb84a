// Pictures decoded by FFmpeg's libraries from a video file or a network
// stream (any URL that libavformat opens), each one brought to 960x540 BGR
// straight into the caller's frame: letterboxed or stretched, in one pass
// that scales and converts together.
#pragma once

#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class Stop;

struct MediaSettings {
  // Open and read: a stream that gives nothing for this long has failed. 0: no limit.
  double timeoutS = 0;
  // A live stream: probed briefly and decoded with no frame delay of its own.
  bool live = false;
  std::string rtspTransport = "tcp";
  bool stretch = false;
  const Stop* stop = nullptr;  // when requested, a wait inside the libraries ends at once
};

class MediaDecoder {
 public:
  // Null on failure, and error says what the source said.
  static std::unique_ptr<MediaDecoder> open(const std::string& url, const MediaSettings& settings,
                                            std::string& error);
  ~MediaDecoder();
  MediaDecoder(const MediaDecoder&) = delete;
  MediaDecoder& operator=(const MediaDecoder&) = delete;

  // Decodes the next picture. False at the end of the stream, with error
  // empty, or when the stream fails, with error saying why.
  bool decode(std::string& error);

  // Puts the picture that decode() gave into frame (960x540 CV_8UC3,
  // continuous), scaled to fit.
  void fit(cv::Mat& frame);

  // When the last picture is due, in seconds on the stream's own clock; NaN
  // when the stream does not say.
  double timestamp() const { return timestamp_; }
  // The stream's own frame rate, 0 when it has none.
  double fps() const { return fps_; }
  // What the picture is, as "h264 1920x1080".
  std::string describe() const;

  // Whether libavformat takes URLs of this scheme (as "rtsp", "udp") as input.
  static bool knowsScheme(const std::string& scheme);

 private:
  struct Libraries;  // FFmpeg's contexts, kept out of this header
  explicit MediaDecoder(MediaSettings settings);
  // The libraries ask this while they wait: true ends the wait.
  static int interrupted(void* opaque);
  void armDeadline();
  // What a library call's result code means, for an error message.
  std::string failure(int code) const;

  MediaSettings settings_;
  std::unique_ptr<Libraries> libs_;
  std::atomic<std::int64_t> deadlineNs_{0};
  double timestamp_;
  double fps_ = 0;
  bool draining_ = false;
};
