// FFmpeg's side of a video file or network stream: the input that
// libavformat opens, and the decoder of its video, behind calls that say what
// went wrong in the server's words. A wait inside the libraries ends at the
// settings' timeout or stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "sources/media_settings.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

class FfmpegStream {
 public:
  // Null on failure, and error says what the source said; refusedLogin, if
  // given, says whether it refused the login: RTSP or HTTP 401, HTTP 403, or
  // an SRT passphrase that does not match.
  static std::unique_ptr<FfmpegStream> open(const std::string& url, const MediaSettings& settings,
                                            std::string& error, bool* refusedLogin = nullptr);
  ~FfmpegStream();
  FfmpegStream(const FfmpegStream&) = delete;
  FfmpegStream& operator=(const FfmpegStream&) = delete;

  // The input's next packet, into packet: kVideo, of the video; kOther, of
  // another stream or none (bytes that are not the stream's; packet left
  // empty); kEnd at the end of the input; kFailed, with error; kUnreadable,
  // with error, when bytes came up to the timeout and no packet of them.
  enum class Read { kVideo, kOther, kEnd, kFailed, kUnreadable };
  Read read(AVPacket* packet, std::string& error);

  // Gives packet to the decoder, and empties it: kRefused, a packet that it
  // cannot use (damaged data); kFailed, with error.
  enum class Sent { kTaken, kRefused, kFailed };
  Sent send(AVPacket* packet, std::string& error);
  // No more packets come: the decoder hands out the pictures it still holds.
  void drain();

  // Whether the decoder is to open again on other threads at packet, a
  // keyframe's with the stream's parameter sets in it: it runs on fewer or
  // more threads than its size needs, which was not known when it opened.
  bool settles(const AVPacket& packet);
  // Opens the decoder again, on the threads that the stream needs: after
  // drain() has had every picture out, before the packet that settles.
  bool settle(std::string& error);
  // The decoder's next picture: kWants, it wants a packet first; kEnd once
  // drained; kFailed, with error.
  enum class Received { kPicture, kWants, kEnd, kFailed };
  Received receive(AVFrame* picture, std::string& error);

  // The payload of the packets read so far (of every stream), in bytes.
  std::int64_t payloadRead() const { return payloadRead_; }

  // The picture's timestamp in seconds on the stream's clock, NaN if it has none.
  double secondsOf(const AVFrame* picture) const;
  // The length of one tick of the stream's clock, in seconds.
  double secondsPerTick() const;
  // The stream's own frame rate, 0 when it has none.
  double fps() const { return fps_; }
  // Whether the video is H.264 or H.265, whose pictures may come in parts.
  bool inUnits() const;
  // What the picture is, as "h264 1920x1080".
  std::string describe() const;
  // The threads that the decoder really has, as "1 thread" or "2 frame
  // threads (1 frame of delay)".
  std::string threads() const;

  // Whether libavformat takes URLs of this scheme (as "rtsp", "udp") as input.
  static bool knowsScheme(const std::string& scheme);

 private:
  explicit FfmpegStream(MediaSettings settings);
  // The libraries ask this while they wait: true ends the wait.
  static int interrupted(void* opaque);
  void armDeadline();
  // What the input has read so far, in bytes; 0 for an input that reads for
  // itself (RTSP).
  std::int64_t inputBytes() const;
  // On the reading thread, while the libraries wait: notes when the input's
  // bytes last grew.
  void noteBytes(std::int64_t nowNs);
  // Whether bytes kept coming through the wait that the deadline cut short:
  // into its second half, and not only the tail of a stream that stopped.
  bool bytesCame();
  // What a library call's result code means, for an error message.
  std::string failure(int code);
  // "what: failure" (the failure alone for no what), or "stopped" when the
  // stop cut the call short.
  std::string failed(const std::string& what, int code);
  // The steps of open(): the input, with what it holds; its video's decoder;
  // a live stream's decoder set for concealment and a short delay.
  bool openInput(const std::string& url, std::string& error, bool* refusedLogin);
  bool openVideo(std::string& error);
  // Whether a picture of this size is within settings_.mostPixels; error says why not.
  bool withinBound(int width, int height, std::string& error) const;
  bool openDecoder(int threads, std::string& error);
  // The frame threads for a picture of this size (0 while unknown) at the
  // stream's rate.
  int threadsWanted(int width, int height) const;
  // Whether the decoder can start again at packet: a keyframe's, with the
  // stream's parameter sets in it.
  bool startsAfresh(const AVPacket& packet) const;
  // The picture's size, as packet's parameter sets give it, into width_ and height_.
  void sizeOf(const AVPacket& packet);
  void tuneForLive();

  const MediaSettings settings_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  int stream_ = -1;
  std::atomic<std::int64_t> deadlineNs_{0};
  std::int64_t payloadRead_ = 0;
  // The thread that reads (the libraries ask from threads of their own too),
  // and what it has seen of the input's bytes since the deadline was armed.
  std::atomic<std::thread::id> reader_;
  std::int64_t armedAtNs_ = 0;
  std::int64_t bytesSeen_ = 0;
  std::int64_t bytesAtNs_ = 0;  // when they last grew; 0: not since armed
  double fps_ = 0;
  int processors_ = 1;
  int width_ = 0;  // of the picture, from its parameter sets before the decoder has it
  int height_ = 0;
};
