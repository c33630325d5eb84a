#include "sources/media_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/version.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "sources/fit.h"
#include "sources/library_log.h"
#include "stop.h"
#include "text_helpers.h"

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

// Whether a decoded picture is a keyframe: a flag of the picture's since
// libavutil 58.7 (FFmpeg 6.1), which retired the field of its own.
bool isKeyframe(const AVFrame* picture) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
  return (picture->flags & AV_FRAME_FLAG_KEY) != 0;
#else
  return picture->key_frame != 0;
#endif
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

// A live stream's packets that come with no picture yet are said to wait for
// a keyframe once they have come this long.
constexpr std::int64_t kTellWaitingAfterNs = 1000000000;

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

struct MediaDecoder::Libraries {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  // A live stream may hand a picture out in parts, each a packet with the
  // picture's timestamp (RTP cameras that send their parameter sets before
  // each slice of a keyframe): pending gathers them until a packet of the
  // next picture shows that it is whole; queued waits for the decoder's room.
  AVPacket* pending = nullptr;
  AVPacket* queued = nullptr;
  AVFrame* picture = nullptr;
  SwsContext* scaler = nullptr;
  int stream = -1;

  ~Libraries() {
    sws_freeContext(scaler);
    av_frame_free(&picture);
    av_packet_free(&queued);
    av_packet_free(&pending);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }
};

MediaDecoder::MediaDecoder(MediaSettings settings)
    : settings_(std::move(settings)),
      libs_(std::make_unique<Libraries>()),
      timestamp_(std::numeric_limits<double>::quiet_NaN()) {}

MediaDecoder::~MediaDecoder() = default;

int MediaDecoder::interrupted(void* opaque) {
  const auto* self = static_cast<const MediaDecoder*>(opaque);
  if (self->settings_.stop != nullptr && self->settings_.stop->requested()) {
    return 1;
  }
  const std::int64_t deadline = self->deadlineNs_;
  return deadline > 0 && nowNs() > deadline ? 1 : 0;
}

void MediaDecoder::armDeadline() {
  deadlineNs_ =
      settings_.timeoutS > 0 ? nowNs() + static_cast<std::int64_t>(settings_.timeoutS * 1e9) : 0;
}

std::string MediaDecoder::failure(int code) const {
  // A wait cut short by the deadline says so in the server's words.
  return code == AVERROR_EXIT
             ? "nothing came for " + std::to_string(static_cast<int>(settings_.timeoutS)) + " s"
             : ffmpegReason(code, avError(code));
}

bool MediaDecoder::knowsScheme(const std::string& scheme) {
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

std::unique_ptr<MediaDecoder> MediaDecoder::open(const std::string& url,
                                                 const MediaSettings& settings, std::string& error,
                                                 bool* refusedLogin) {
  setUp();
  std::unique_ptr<MediaDecoder> decoder(new MediaDecoder(settings));
  if (!decoder->openInput(url, error, refusedLogin) || !decoder->openVideo(error)) {
    return nullptr;
  }
  Libraries& libs = *decoder->libs_;
  libs.packet = av_packet_alloc();
  libs.pending = av_packet_alloc();
  libs.queued = av_packet_alloc();
  libs.picture = av_frame_alloc();
  decoder->picturedAtNs_ = nowNs();
  decoder->openedAtNs_ = decoder->picturedAtNs_;
  return decoder;
}

std::string MediaDecoder::failed(const std::string& what, int code) const {
  if (settings_.stop != nullptr && settings_.stop->requested()) {
    return "stopped";
  }
  return what.empty() ? failure(code) : what + ": " + failure(code);
}

bool MediaDecoder::openInput(const std::string& url, std::string& error, bool* refusedLogin) {
  Libraries& libs = *libs_;
  libs.format = avformat_alloc_context();
  libs.format->interrupt_callback = {&MediaDecoder::interrupted, this};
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
  int code = avformat_open_input(&libs.format, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (code < 0) {
    libs.format = nullptr;  // freed by the failed open
    const bool srtRefused = url.rfind("srt://", 0) == 0 && srtRefusedThePassphrase();
    if (refusedLogin != nullptr) {
      *refusedLogin =
          code == AVERROR_HTTP_UNAUTHORIZED || code == AVERROR_HTTP_FORBIDDEN || srtRefused;
    }
    error = srtRefused ? "cannot open: the passphrase does not match" : failed("cannot open", code);
    return false;
  }
  armDeadline();
  code = avformat_find_stream_info(libs.format, nullptr);
  if (code < 0) {
    error = failed("cannot read what the stream holds", code);
    return false;
  }
  return true;
}

bool MediaDecoder::openVideo(std::string& error) {
  Libraries& libs = *libs_;
  libs.stream = av_find_best_stream(libs.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (libs.stream < 0) {
    error = "it holds no video";
    return false;
  }
  for (unsigned i = 0; i < libs.format->nb_streams; ++i) {
    if (static_cast<int>(i) != libs.stream) {
      libs.format->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  const AVStream* stream = libs.format->streams[libs.stream];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) {
    error = std::string("no decoder for its video (") +
            avcodec_get_name(stream->codecpar->codec_id) + ")";
    return false;
  }
  if (!withinBound(stream->codecpar->width, stream->codecpar->height, error)) {
    return false;
  }
  libs.codec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(libs.codec, stream->codecpar);
  libs.codec->max_pixels = settings_.mostPixels > 0 ? settings_.mostPixels : libs.codec->max_pixels;
  libs.codec->thread_count = 0;  // as many as the machine has
  const AVRational rate =
      stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
  const double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
  fps_ = std::isfinite(fps) && fps > 0 && fps < 1000 ? fps : 0;
  if (settings_.live) {
    tuneForLive(stream->codecpar->width, stream->codecpar->height);
  }
  const int code = avcodec_open2(libs.codec, codec, nullptr);
  if (code < 0) {
    error = failed("cannot decode its video", code);
    return false;
  }
  // Parts of an H.264 or H.265 picture, start codes and all, join up into
  // one packet.
  assembles_ = settings_.live && (codec->id == AV_CODEC_ID_H264 || codec->id == AV_CODEC_ID_HEVC);
  return true;
}

bool MediaDecoder::withinBound(int width, int height, std::string& error) const {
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

void MediaDecoder::tuneForLive(int width, int height) {
  AVCodecContext* codec = libs_->codec;
  // One thread, so that the decoder's error concealment works (it does not
  // with slice threads) and marks what it mended: a lost packet then costs
  // a picture mended from the one before, and the picture is counted as
  // damaged. Where one thread cannot keep up (a 3840x2160 stream), as few
  // frame threads as can; each holds back a picture.
  const int threads = framesDecodedAtOnce(width, height, fps_ > 0 ? fps_ : 30);
  framesHeld_ = threads - 1;
  codec->thread_type = FF_THREAD_FRAME;
  codec->thread_count = threads;
  codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (settings_.showBeforeKeyframe) {
    // What decodes before the first keyframe comes out too, built on gray.
    codec->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    codec->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
  }
  // No AV_CODEC_FLAG2_CHUNKS: the demuxers' parsers (RTP's and MPEG-TS's)
  // hand out whole pictures, slices and all. With the flag the decoder
  // finds a picture's end by itself, and after a lost packet it may never
  // find one again.
}

bool MediaDecoder::decode(std::string& error) {
  Libraries& libs = *libs_;
  error.clear();
  waitingForKeyframe_ = false;
  for (;;) {
    int code = avcodec_receive_frame(libs.codec, libs.picture);
    if (code == 0 && assembles_ && !keyframeCame_ && !settings_.showBeforeKeyframe) {
      // Built on gray, before the stream's first keyframe: H.265's decoder
      // puts such pictures out (H.264's holds them back itself).
      av_frame_unref(libs.picture);
      continue;
    }
    if (code == 0) {
      notePicture();
      return true;
    }
    if (code == AVERROR_EOF) {
      return false;
    }
    if (code != AVERROR(EAGAIN)) {
      error = "cannot decode its video: " + avError(code);
      return false;
    }
    if (draining_) {
      return false;
    }
    if (libs.queued->data != nullptr) {
      if (!send(libs.queued, error)) {
        return false;
      }
      continue;
    }
    // The decoder wants more: the next packet of the picture's stream.
    const Read read = readPacket(error);
    if (read == Read::kFailed || (read == Read::kPacket && !keepsWatching(error))) {
      return false;
    }
  }
}

void MediaDecoder::notePicture() {
  markDamage();
  picturedOnce_ = true;
  picturedAtNs_ = nowNs();
  const AVFrame* picture = libs_->picture;
  const AVStream* stream = libs_->format->streams[libs_->stream];
  timestamp_ =
      picture->best_effort_timestamp == AV_NOPTS_VALUE
          ? std::numeric_limits<double>::quiet_NaN()
          : static_cast<double>(picture->best_effort_timestamp) * av_q2d(stream->time_base);
}

MediaDecoder::Read MediaDecoder::readPacket(std::string& error) {
  Libraries& libs = *libs_;
  armDeadline();
  forgetFfmpegError();
  int code = av_read_frame(libs.format, libs.packet);
  if (code >= 0 && interrupted(this) != 0) {
    // What a demuxer hands out when its wait is cut short is the tail of a
    // picture from before the silence, not a new one.
    av_packet_unref(libs.packet);
    code = AVERROR_EXIT;
  }
  if (code == AVERROR_EOF && libs.pending->data != nullptr) {
    av_packet_move_ref(libs.queued, libs.pending);  // the last picture is whole now
    return Read::kEnd;
  }
  if (code == AVERROR_EOF) {
    draining_ = true;
    avcodec_send_packet(libs.codec, nullptr);  // hands out the pictures it still holds
    return Read::kEnd;
  }
  if (code < 0) {
    error = failed("", code);
    return Read::kFailed;
  }
  bytesRead_ += libs.packet->size;
  bool taken = true;
  if (libs.packet->stream_index == libs.stream) {
    noteKeyframe(libs.packet);
    taken = assemble(error);
  }
  av_packet_unref(libs.packet);
  return taken ? Read::kPacket : Read::kFailed;
}

bool MediaDecoder::keepsWatching(std::string& error) {
  switch (watchPictures()) {
    case Watch::kGoOn:
      return true;
    case Watch::kWaitingForKeyframe:
      error = "waiting for the stream's first keyframe";
      waitingForKeyframe_ = true;
      return false;
    case Watch::kNoPictures:
      error = keyframeCame_ || picturedOnce_
                  ? "packets came for " + secondsText(settings_.timeoutS) +
                        ", and not one picture of them"
                  : "packets came for " + secondsText(waitForKeyframe()) +
                        ", and no keyframe among them (--keyframe-wait)";
      givesNoPictures_ = true;
      return false;
  }
  return true;
}

void MediaDecoder::noteKeyframe(const AVPacket* packet) {
  if ((packet->flags & AV_PKT_FLAG_KEY) == 0 || packet->pts == AV_NOPTS_VALUE) {
    return;
  }
  // The parts of a keyframe that comes in several packets share its time.
  if (keyframeCame_ && packet->pts > keyframePts_) {
    keyframeIntervalS_ = static_cast<double>(packet->pts - keyframePts_) *
                         av_q2d(libs_->format->streams[libs_->stream]->time_base);
  }
  if (!keyframeCame_ || packet->pts > keyframePts_) {
    keyframePts_ = packet->pts;
  }
  if (!keyframeCame_ && !picturedOnce_) {
    picturedAtNs_ = nowNs();  // its picture has the timeout from here on
  }
  keyframeCame_ = true;
}

MediaDecoder::Watch MediaDecoder::watchPictures() {
  if (!settings_.live || settings_.timeoutS <= 0) {
    return Watch::kGoOn;
  }
  // Bytes come, so the reads' deadline never ends the wait: a stream that
  // decodes to nothing is lost all the same. But one that has not had its
  // first keyframe yet is waiting for it, and cameras send one only every so
  // many seconds: it is waited for, up to the keyframe wait.
  const std::int64_t now = nowNs();
  const bool beforeKeyframe = !picturedOnce_ && !keyframeCame_;
  if (beforeKeyframe && !toldWaiting_ && now - openedAtNs_ > kTellWaitingAfterNs) {
    toldWaiting_ = true;
    return Watch::kWaitingForKeyframe;
  }
  const auto longest =
      static_cast<std::int64_t>((beforeKeyframe ? waitForKeyframe() : settings_.timeoutS) * 1e9);
  return now - picturedAtNs_ > longest ? Watch::kNoPictures : Watch::kGoOn;
}

double MediaDecoder::waitForKeyframe() const {
  return std::max(settings_.timeoutS, settings_.keyframeWaitS);
}

bool MediaDecoder::assemble(std::string& error) {
  Libraries& libs = *libs_;
  AVPacket* packet = libs.packet;
  if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
    // The demuxer saw data missing (MPEG-TS's counters). Its parser hands
    // the mark on with the picture that it finishes on this packet, which
    // may be the one before the damaged one: both are marked.
    damageToMark_ = 2;
  }
  const bool timed = packet->pts != AV_NOPTS_VALUE;
  const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
  const bool sentHeld = libs.pending->data != nullptr;
  if (sentHeld) {
    // An RTSP stream's first part may come before the timestamps do.
    const bool untimedStart = libs.pending->pts == AV_NOPTS_VALUE && timed &&
                              key == ((libs.pending->flags & AV_PKT_FLAG_KEY) != 0);
    if ((timed && packet->pts == libs.pending->pts) || untimedStart) {
      // More of the same picture: this stream cuts its pictures into packets.
      ((libs.pending->flags & AV_PKT_FLAG_KEY) != 0 ? splitsKeyframes_ : splitsOthers_) = true;
      const int had = libs.pending->size;
      if (av_grow_packet(libs.pending, packet->size) < 0) {
        error = "cannot decode its video: out of memory";
        return false;
      }
      std::memcpy(libs.pending->data + had, packet->data, static_cast<std::size_t>(packet->size));
      libs.pending->flags |= packet->flags & AV_PKT_FLAG_CORRUPT;
      libs.pending->pts = packet->pts;
      libs.pending->dts = packet->dts;
      return true;
    }
    // The held picture is whole: it goes first, and this packet after it.
    if (!send(libs.pending, error)) {
      return false;
    }
  }
  // The first keyframe is always held, to learn whether its parts come one
  // by one; after that only what was seen to.
  const bool hold =
      assembles_ && (key ? splitsKeyframes_ || !sawKeyframe_ : splitsOthers_ && timed);
  sawKeyframe_ = sawKeyframe_ || key;
  if (hold) {
    av_packet_move_ref(libs.pending, packet);
    return true;
  }
  if (sentHeld) {
    av_packet_move_ref(libs.queued, packet);  // once the decoder has room again
    return true;
  }
  return send(packet, error);
}

bool MediaDecoder::send(AVPacket* packet, std::string& error) {
  // The decoder was asked for a picture first, so it has room for one packet.
  const int code = avcodec_send_packet(libs_->codec, packet);
  av_packet_unref(packet);
  // A damaged packet of a live stream is passed over; the next keyframe mends the picture.
  if (code == AVERROR_INVALIDDATA) {
    // Before its first picture the decoder is still finding its way into a
    // stream joined halfway (no parameter sets yet): nothing shown is damaged.
    if (picturedOnce_) {
      damageToMark_ = std::max(damageToMark_, 1);
    }
  } else if (code < 0) {
    error = "cannot decode its video: " + avError(code);
    return false;
  }
  return true;
}

void MediaDecoder::markDamage() {
  const AVFrame* picture = libs_->picture;
  const bool flagged = (picture->flags & AV_FRAME_FLAG_CORRUPT) != 0 ||
                       picture->decode_error_flags != 0 || damageToMark_ > 0;
  damageToMark_ = std::max(damageToMark_ - 1, 0);
  // What refers to a damaged picture carries its damage on, up to the next
  // keyframe that decodes whole; a picture before the stream's first keyframe
  // is built on gray.
  damaged_ = flagged || (damaged_ && !isKeyframe(picture)) ||
             (settings_.showBeforeKeyframe && !keyframeCame_);
}

void MediaDecoder::fit(cv::Mat& frame) {
  Libraries& libs = *libs_;
  const AVFrame* picture = libs.picture;
  // The picture's shape on the screen: its pixels need not be square.
  const double aspect = picture->sample_aspect_ratio.num > 0 && picture->sample_aspect_ratio.den > 0
                            ? av_q2d(picture->sample_aspect_ratio)
                            : 1.0;
  const cv::Rect area = pictureArea(picture->width, picture->height, aspect, settings_.stretch);
  const bool shrinks = area.width < picture->width || area.height < picture->height;
  libs.scaler = sws_getCachedContext(libs.scaler, picture->width, picture->height,
                                     static_cast<AVPixelFormat>(picture->format), area.width,
                                     area.height, AV_PIX_FMT_BGR24,
                                     shrinks ? SWS_AREA : SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (libs.scaler == nullptr) {
    frame.setTo(cv::Scalar::all(0));
    return;
  }
  clearBars(frame, area);
  uint8_t* target[4] = {frame.ptr(area.y, area.x), nullptr, nullptr, nullptr};
  const int stride[4] = {static_cast<int>(frame.step[0]), 0, 0, 0};
  sws_scale(libs.scaler, picture->data, picture->linesize, 0, picture->height, target, stride);
}

std::string MediaDecoder::describe() const {
  // The decoder knows the picture's size once it has decoded one.
  return std::string(avcodec_get_name(libs_->codec->codec_id)) + " " +
         std::to_string(libs_->codec->width) + "x" + std::to_string(libs_->codec->height) +
         (framesHeld_ > 0 ? ", " + std::to_string(framesHeld_ + 1) + " frame threads (" +
                                std::to_string(framesHeld_) + " frame of delay)"
                          : "");
}
