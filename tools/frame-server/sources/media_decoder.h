// Pictures decoded by FFmpeg's libraries from a video file or a network
// stream (any URL that libavformat opens), each one brought to 960x540 BGR
// straight into the caller's frame: letterboxed or stretched, in one pass
// that scales and converts together.
//
// It reads the input's packets (FfmpegStream), joins a live stream's parts
// of a picture up (PacketAssembly), and watches its keyframes and damage
// (KeyframeWatch).
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sources/keyframe_watch.h"
#include "sources/media_settings.h"

class FfmpegStream;
class PacketAssembly;
class PictureFit;
struct AVPacket;
struct AVFrame;

class MediaDecoder {
 public:
  // Null on failure, and error says what the source said; refusedLogin, if
  // given, says whether it refused the login: RTSP or HTTP 401, HTTP 403, or
  // an SRT passphrase that does not match.
  static std::unique_ptr<MediaDecoder> open(const std::string& url, const MediaSettings& settings,
                                            std::string& error, bool* refusedLogin = nullptr);
  ~MediaDecoder();
  MediaDecoder(const MediaDecoder&) = delete;
  MediaDecoder& operator=(const MediaDecoder&) = delete;

  // Decodes the next picture. False at the end of the stream, with error
  // empty, or when the stream fails, with error saying why; false too, once,
  // when a live stream's packets come but no keyframe has come yet, with
  // waitingForKeyframe() true: decode() then goes on waiting for it.
  bool decode(std::string& error);

  // Puts the picture that decode() gave into frame (960x540 CV_8UC3,
  // continuous), scaled to fit.
  void fit(cv::Mat& frame);
  // The picture that decode() gave, kept apart from the decoder: fit() of
  // it may run later, on another thread, while decode() goes on. The decoder
  // may be gone by then. One such fit runs at a time.
  std::function<void(cv::Mat& frame)> keep();

  // When the last picture is due, in seconds on the stream's own clock; NaN
  // when the stream does not say.
  double timestamp() const { return timestamp_; }
  // The stream's own frame rate, 0 when it has none.
  double fps() const;
  // What the picture is, as "h264 1920x1080".
  std::string describe() const;
  // The threads that the decoder has, as "2 frame threads (1 frame of delay)".
  std::string threads() const;
  // Whether the last picture is damaged: data of it, or of a picture that it
  // is made from since the last keyframe, was lost or could not be decoded.
  bool damaged() const { return damaged_; }
  // Whether the last failure was a live stream's packets that came for the
  // timeout with no picture decoded from them.
  bool gaveNoPictures() const { return givesNoPictures_; }
  // Whether decode() stopped to say that it waits for the first keyframe.
  bool waitingForKeyframe() const { return waitingForKeyframe_; }
  // The stream's own time between its last two keyframes (or recovery
  // points), in seconds; 0 until two have come.
  double keyframeInterval() const { return watch_.interval(); }

  // The payload of the packets read so far, in bytes.
  std::int64_t bytesRead() const;

  // Whether libavformat takes URLs of this scheme (as "rtsp", "udp") as input.
  static bool knowsScheme(const std::string& scheme);

 private:
  MediaDecoder(const MediaSettings& settings, std::unique_ptr<FfmpegStream> stream);
  // The steps of decode(): a picture decoded, noted, or dropped when it was
  // built on gray before the first keyframe (false); the next packet read
  // and taken towards the decoder, or the end of the input begun (false,
  // with error, when it fails); the next whole picture sent to the decoder;
  // whether a live stream's pictures are still awaited (false with error
  // when not).
  bool notePicture();
  bool readPacket(std::string& error);
  bool sendWhole(std::string& error);
  // Whether the decoder is to open again on other threads before the next
  // whole picture, a keyframe that starts afresh, where the stream's size was
  // not known when it opened: then it is drained first.
  bool settlesNow();
  bool keepsWatching(std::string& error);

  const MediaSettings settings_;
  std::unique_ptr<FfmpegStream> stream_;
  const bool joinsParts_;  // a picture's parts, as a live H.264 or H.265 stream may send them
  std::unique_ptr<PacketAssembly> assembly_;
  std::shared_ptr<PictureFit> fit_;  // with the pictures kept, for as long as they are
  KeyframeWatch watch_;
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet_;
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> picture_;
  double timestamp_;
  bool draining_ = false;  // the input has ended
  bool settling_ = false;  // drained for it
  bool damaged_ = false;
  bool givesNoPictures_ = false;
  bool waitingForKeyframe_ = false;
};
