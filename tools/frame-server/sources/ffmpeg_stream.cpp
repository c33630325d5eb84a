#include "sources/ffmpeg_stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "sources/library_log.h"
#include "stop.h"

namespace {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void setUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    avformat_network_init();
    // What goes wrong is reported through the results, in the server's words.
    av_log_set_level(AV_LOG_QUIET);
    keepFfmpegErrors();
  });
}

// What one thread decodes of a camera's H.264 and scales to 960x540, with
// room to spare: a 1920x1080 picture takes it 7.5 to 9 ms.
constexpr double kPixelsASecondPerThread = 150e6;

// How many pictures are decoded at once (frame threads) so that a stream of
// this size and rate keeps its rate: 1 up to 1920x1080 at 60 frames/s, 2 for
// 3840x2160 at 30.
int framesDecodedAtOnce(int width, int height, double fps) {
  const double pixels = static_cast<double>(std::max(width, 0)) * std::max(height, 0) * fps;
  return std::clamp(static_cast<int>(std::ceil(pixels / kPixelsASecondPerThread)), 1, 8);
}

}  // namespace

FfmpegStream::FfmpegStream(const MediaSettings& settings) : settings_(settings) {}

FfmpegStream::~FfmpegStream() {
  avcodec_free_context(&codec_);
  avformat_close_input(&format_);
}

int FfmpegStream::interrupted(void* opaque) {
  const auto* self = static_cast<const FfmpegStream*>(opaque);
  if (self->settings_.stop != nullptr && self->settings_.stop->requested()) {
    return 1;
  }
  const std::int64_t deadline = self->deadlineNs_;
  return deadline > 0 && nowNs() > deadline ? 1 : 0;
}

void FfmpegStream::armDeadline() {
  deadlineNs_ =
      settings_.timeoutS > 0 ? nowNs() + static_cast<std::int64_t>(settings_.timeoutS * 1e9) : 0;
}

std::string FfmpegStream::failure(int code) const {
  // A wait cut short by the deadline says so in the server's words.
  return code == AVERROR_EXIT
             ? "nothing came for " + std::to_string(static_cast<int>(settings_.timeoutS)) + " s"
             : ffmpegReason(code, avError(code));
}

std::string FfmpegStream::failed(const std::string& what, int code) const {
  if (settings_.stop != nullptr && settings_.stop->requested()) {
    return "stopped";
  }
  return what.empty() ? failure(code) : what + ": " + failure(code);
}

bool FfmpegStream::knowsScheme(const std::string& scheme) {
  setUp();
  void* at = nullptr;
  while (const char* name = avio_enum_protocols(&at, 0)) {
    if (scheme == name) {
      return true;
    }
  }
  // rtsp:// is not a protocol of its own but a demuxer that opens its own connections.
  const AVInputFormat* format = av_find_input_format(scheme.c_str());
  return format != nullptr && (format->flags & AVFMT_NOFILE) != 0;
}

std::unique_ptr<FfmpegStream> FfmpegStream::open(const std::string& url,
                                                 const MediaSettings& settings, std::string& error,
                                                 bool* refusedLogin) {
  setUp();
  std::unique_ptr<FfmpegStream> stream(new FfmpegStream(settings));
  if (!stream->openInput(url, error, refusedLogin) || !stream->openVideo(error)) {
    return nullptr;
  }
  return stream;
}

bool FfmpegStream::openInput(const std::string& url, std::string& error, bool* refusedLogin) {
  format_ = avformat_alloc_context();
  format_->interrupt_callback = {&FfmpegStream::interrupted, this};
  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtsp_transport", settings_.rtspTransport.c_str(), 0);
  if (settings_.live) {
    // A live stream is looked at only as long as it takes to learn its
    // picture's size, so that the first frame follows its first keyframe closely.
    av_dict_set(&options, "probesize", "500000", 0);
    av_dict_set(&options, "analyzeduration", "500000", 0);
    av_dict_set(&options, "buffer_size", "4194304", 0);  // UDP: room for bursts of a big picture
    av_dict_set(&options, "overrun_nonfatal", "1", 0);
  }
  armDeadline();
  forgetSrtRefusals();
  forgetFfmpegError();
  int code = avformat_open_input(&format_, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (code < 0) {
    format_ = nullptr;  // freed by the failed open
    const bool srtRefused = url.rfind("srt://", 0) == 0 && srtRefusedThePassphrase();
    if (refusedLogin != nullptr) {
      *refusedLogin =
          code == AVERROR_HTTP_UNAUTHORIZED || code == AVERROR_HTTP_FORBIDDEN || srtRefused;
    }
    error = srtRefused ? "cannot open: the passphrase does not match" : failed("cannot open", code);
    return false;
  }
  armDeadline();
  code = avformat_find_stream_info(format_, nullptr);
  if (code < 0) {
    error = failed("cannot read what the stream holds", code);
    return false;
  }
  return true;
}

bool FfmpegStream::openVideo(std::string& error) {
  stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream_ < 0) {
    error = "it holds no video";
    return false;
  }
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_) {
      format_->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  const AVStream* stream = format_->streams[stream_];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) {
    error = std::string("no decoder for its video (") +
            avcodec_get_name(stream->codecpar->codec_id) + ")";
    return false;
  }
  if (!withinBound(stream->codecpar->width, stream->codecpar->height, error)) {
    return false;
  }
  codec_ = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(codec_, stream->codecpar);
  codec_->max_pixels = settings_.mostPixels > 0 ? settings_.mostPixels : codec_->max_pixels;
  codec_->thread_count = 0;  // as many as the machine has
  const AVRational rate =
      stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
  const double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
  fps_ = std::isfinite(fps) && fps > 0 && fps < 1000 ? fps : 0;
  if (settings_.live) {
    tuneForLive(stream->codecpar->width, stream->codecpar->height);
  }
  const int code = avcodec_open2(codec_, codec, nullptr);
  if (code < 0) {
    error = failed("cannot decode its video", code);
    return false;
  }
  return true;
}

bool FfmpegStream::withinBound(int width, int height, std::string& error) const {
  const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  if (settings_.mostPixels <= 0 || pixels <= settings_.mostPixels) {
    return true;
  }
  char text[160];
  std::snprintf(text, sizeof text,
                "its pictures are %dx%d (%.1f megapixels), more than the %g megapixels that "
                "--max-megapixels allows",
                width, height, static_cast<double>(pixels) / 1e6,
                static_cast<double>(settings_.mostPixels) / 1e6);
  error = text;
  return false;
}

void FfmpegStream::tuneForLive(int width, int height) {
  // One thread, so that the decoder's error concealment works (it does not
  // with slice threads) and marks what it mended: a lost packet then costs
  // a picture mended from the one before, and the picture is counted as
  // damaged. Where one thread cannot keep up (a 3840x2160 stream), as few
  // frame threads as can; each holds back a picture.
  const int threads = framesDecodedAtOnce(width, height, fps_ > 0 ? fps_ : 30);
  framesHeld_ = threads - 1;
  codec_->thread_type = FF_THREAD_FRAME;
  codec_->thread_count = threads;
  codec_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (settings_.showBeforeKeyframe) {
    // What decodes before the first keyframe comes out too, built on gray.
    codec_->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    codec_->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
  }
  // No AV_CODEC_FLAG2_CHUNKS: the demuxers' parsers (RTP's and MPEG-TS's)
  // hand out whole pictures, slices and all. With the flag the decoder
  // finds a picture's end by itself, and after a lost packet it may never
  // find one again.
}

FfmpegStream::Read FfmpegStream::read(AVPacket* packet, std::string& error) {
  armDeadline();
  forgetFfmpegError();
  int code = av_read_frame(format_, packet);
  if (code >= 0 && interrupted(this) != 0) {
    // What a demuxer hands out when its wait is cut short is the tail of a
    // picture from before the silence, not a new one.
    av_packet_unref(packet);
    code = AVERROR_EXIT;
  }
  if (code == AVERROR_EOF) {
    return Read::kEnd;
  }
  if (code < 0) {
    error = failed("", code);
    return Read::kFailed;
  }
  payloadRead_ += packet->size;
  if (packet->stream_index != stream_) {
    av_packet_unref(packet);
    return Read::kOther;
  }
  return Read::kVideo;
}

FfmpegStream::Sent FfmpegStream::send(AVPacket* packet, std::string& error) {
  // The decoder was asked for a picture first, so it has room for one packet.
  const int code = avcodec_send_packet(codec_, packet);
  av_packet_unref(packet);
  // A damaged packet of a live stream is passed over; the next keyframe mends the picture.
  if (code == AVERROR_INVALIDDATA) {
    return Sent::kRefused;
  }
  if (code < 0) {
    error = "cannot decode its video: " + avError(code);
    return Sent::kFailed;
  }
  return Sent::kTaken;
}

void FfmpegStream::drain() {
  avcodec_send_packet(codec_, nullptr);
}

FfmpegStream::Received FfmpegStream::receive(AVFrame* picture, std::string& error) {
  const int code = avcodec_receive_frame(codec_, picture);
  if (code == 0) {
    return Received::kPicture;
  }
  if (code == AVERROR(EAGAIN)) {
    return Received::kWants;
  }
  if (code == AVERROR_EOF) {
    return Received::kEnd;
  }
  error = "cannot decode its video: " + avError(code);
  return Received::kFailed;
}

double FfmpegStream::secondsOf(const AVFrame* picture) const {
  return picture->best_effort_timestamp == AV_NOPTS_VALUE
             ? std::numeric_limits<double>::quiet_NaN()
             : static_cast<double>(picture->best_effort_timestamp) * secondsPerTick();
}

double FfmpegStream::secondsPerTick() const {
  return av_q2d(format_->streams[stream_]->time_base);
}

bool FfmpegStream::inUnits() const {
  return codec_->codec_id == AV_CODEC_ID_H264 || codec_->codec_id == AV_CODEC_ID_HEVC;
}

std::string FfmpegStream::describe() const {
  // The decoder knows the picture's size once it has decoded one.
  return std::string(avcodec_get_name(codec_->codec_id)) + " " + std::to_string(codec_->width) +
         "x" + std::to_string(codec_->height) +
         (framesHeld_ > 0 ? ", " + std::to_string(framesHeld_ + 1) + " frame threads (" +
                                std::to_string(framesHeld_) + " frame of delay)"
                          : "");
}
