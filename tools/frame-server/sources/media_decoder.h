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
struct AVPacket;

struct MediaSettings {
  // Open and read: a stream that gives nothing for this long has failed. 0: no limit.
  double timeoutS = 0;
  // A live stream: probed briefly and decoded with no frame delay of its own.
  bool live = false;
  std::string rtspTransport = "tcp";
  // A live stream whose packets come, but with no keyframe yet, is waited
  // for this long before it counts as one that decodes to nothing.
  double keyframeWaitS = 0;
  // Pictures from the first packets that decode, before the first keyframe
  // too (built on gray, and counted as damaged), rather than from the first
  // keyframe or recovery point on.
  bool showBeforeKeyframe = false;
  bool stretch = false;
  // A stream whose pictures have more pixels is refused before they are
  // decoded; 0: no bound.
  std::int64_t mostPixels = 0;
  const Stop* stop = nullptr;  // when requested, a wait inside the libraries ends at once
};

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

  // When the last picture is due, in seconds on the stream's own clock; NaN
  // when the stream does not say.
  double timestamp() const { return timestamp_; }
  // The stream's own frame rate, 0 when it has none.
  double fps() const { return fps_; }
  // What the picture is, as "h264 1920x1080".
  std::string describe() const;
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
  double keyframeInterval() const { return keyframeIntervalS_; }

  // The payload of the packets read so far, in bytes.
  std::int64_t bytesRead() const { return bytesRead_; }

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
  // "what: failure" (the failure alone for no what), or "stopped" when the
  // stop cut the call short.
  std::string failed(const std::string& what, int code) const;
  // The steps of open(): the input, with what it holds; its video's decoder;
  // a live stream's decoder set for concealment and a short delay.
  bool openInput(const std::string& url, std::string& error, bool* refusedLogin);
  bool openVideo(std::string& error);
  // Whether a picture of this size is within settings_.mostPixels; error says why not.
  bool withinBound(int width, int height, std::string& error) const;
  void tuneForLive(int width, int height);
  // The steps of decode(): a picture decoded noted; the next packet read and
  // taken towards the decoder, or the end of the input begun (error says why
  // on failure); whether a live stream's pictures are still awaited (false
  // with error when not).
  void notePicture();
  enum class Read { kPacket, kEnd, kFailed };
  Read readPacket(std::string& error);
  bool keepsWatching(std::string& error);
  // Takes the packet just read towards the decoder, whole pictures at a time.
  bool assemble(std::string& error);
  // Gives packet to the decoder, and empties it.
  bool send(AVPacket* packet, std::string& error);
  // Sets damaged_ for the picture just decoded.
  void markDamage();
  // The packet just read is a keyframe's: notes when, for the interval.
  void noteKeyframe(const AVPacket* packet);
  // Whether a live stream's packets have come for so long with no picture
  // that it is lost; or, once, that it is waiting for its first keyframe.
  enum class Watch { kGoOn, kWaitingForKeyframe, kNoPictures };
  Watch watchPictures();
  // How long a stream with no keyframe yet is waited for.
  double waitForKeyframe() const;

  MediaSettings settings_;
  std::unique_ptr<Libraries> libs_;
  std::atomic<std::int64_t> deadlineNs_{0};
  double timestamp_;
  double fps_ = 0;
  bool draining_ = false;
  // The last picture decoded; before the first, the first keyframe or the opening.
  std::int64_t picturedAtNs_ = 0;
  std::int64_t openedAtNs_ = 0;
  bool picturedOnce_ = false;
  bool keyframeCame_ = false;
  bool toldWaiting_ = false;
  bool waitingForKeyframe_ = false;
  std::int64_t keyframePts_ = 0;  // of the last keyframe, on the stream's clock
  double keyframeIntervalS_ = 0;
  int damageToMark_ = 0;  // the next pictures to be marked damaged
  bool damaged_ = false;
  bool givesNoPictures_ = false;
  int framesHeld_ = 0;      // by the decoder's frame threads, as a delay
  bool assembles_ = false;  // gathers the parts of a picture (assemble)
  bool sawKeyframe_ = false;
  bool splitsKeyframes_ = false;  // parts of one picture have come as packets of their own
  bool splitsOthers_ = false;
  std::int64_t bytesRead_ = 0;
};
