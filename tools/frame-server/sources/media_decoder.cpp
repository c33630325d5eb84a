#include "sources/media_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "stop.h"
#include "wire.h"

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
  });
}

}  // namespace

struct MediaDecoder::Libraries {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* picture = nullptr;
  SwsContext* scaler = nullptr;
  int stream = -1;

  ~Libraries() {
    sws_freeContext(scaler);
    av_frame_free(&picture);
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
             : avError(code);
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
                                                 const MediaSettings& settings,
                                                 std::string& error) {
  setUp();
  std::unique_ptr<MediaDecoder> decoder(new MediaDecoder(settings));
  Libraries& libs = *decoder->libs_;
  auto fail = [&](const std::string& what, int code) {
    error = decoder->settings_.stop != nullptr && decoder->settings_.stop->requested()
                ? "stopped"
                : what + ": " + decoder->failure(code);
    return nullptr;
  };

  libs.format = avformat_alloc_context();
  libs.format->interrupt_callback = {&MediaDecoder::interrupted, decoder.get()};
  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtsp_transport", settings.rtspTransport.c_str(), 0);
  if (settings.live) {
    // A live stream is looked at only as long as it takes to learn its
    // picture's size, so that the first frame follows its first keyframe closely.
    av_dict_set(&options, "probesize", "500000", 0);
    av_dict_set(&options, "analyzeduration", "500000", 0);
    av_dict_set(&options, "buffer_size", "4194304", 0);  // UDP: room for bursts of a big picture
    av_dict_set(&options, "overrun_nonfatal", "1", 0);
  }
  decoder->armDeadline();
  int code = avformat_open_input(&libs.format, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (code < 0) {
    libs.format = nullptr;  // freed by the failed open
    return fail("cannot open", code);
  }
  decoder->armDeadline();
  code = avformat_find_stream_info(libs.format, nullptr);
  if (code < 0) {
    return fail("cannot read what the stream holds", code);
  }
  libs.stream = av_find_best_stream(libs.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (libs.stream < 0) {
    error = "it holds no video";
    return nullptr;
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
    return nullptr;
  }
  libs.codec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(libs.codec, stream->codecpar);
  libs.codec->thread_count = 0;  // as many as the machine has
  if (settings.live) {
    // Frame threads would hold back one frame each; slices cost no delay.
    libs.codec->thread_type = FF_THREAD_SLICE;
    libs.codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // A packet may hold part of a picture (RTP carries one slice at a time):
    // a picture is whole only once all of its slices have come.
    libs.codec->flags2 |= AV_CODEC_FLAG2_CHUNKS;
  }
  code = avcodec_open2(libs.codec, codec, nullptr);
  if (code < 0) {
    return fail("cannot decode its video", code);
  }
  libs.packet = av_packet_alloc();
  libs.picture = av_frame_alloc();
  const AVRational rate =
      stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
  const double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
  decoder->fps_ = std::isfinite(fps) && fps > 0 && fps < 1000 ? fps : 0;
  return decoder;
}

bool MediaDecoder::decode(std::string& error) {
  Libraries& libs = *libs_;
  error.clear();
  for (;;) {
    int code = avcodec_receive_frame(libs.codec, libs.picture);
    if (code == 0) {
      const AVStream* stream = libs.format->streams[libs.stream];
      timestamp_ = libs.picture->best_effort_timestamp == AV_NOPTS_VALUE
                       ? std::numeric_limits<double>::quiet_NaN()
                       : static_cast<double>(libs.picture->best_effort_timestamp) *
                             av_q2d(stream->time_base);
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
    // The decoder wants more: the next packet of the picture's stream.
    armDeadline();
    code = av_read_frame(libs.format, libs.packet);
    if (code >= 0 && interrupted(this) != 0) {
      // What a demuxer hands out when its wait is cut short is the tail of a
      // picture from before the silence, not a new one.
      av_packet_unref(libs.packet);
      code = AVERROR_EXIT;
    }
    if (code == AVERROR_EOF) {
      draining_ = true;
      avcodec_send_packet(libs.codec, nullptr);  // hands out the pictures it still holds
      continue;
    }
    if (code < 0) {
      error = settings_.stop != nullptr && settings_.stop->requested() ? "stopped" : failure(code);
      return false;
    }
    if (libs.packet->stream_index == libs.stream) {
      // The decoder was asked for a picture first, so it has room for this packet.
      code = avcodec_send_packet(libs.codec, libs.packet);
      // A damaged packet of a live stream is passed over; the next keyframe mends the picture.
      if (code < 0 && code != AVERROR_INVALIDDATA) {
        av_packet_unref(libs.packet);
        error = "cannot decode its video: " + avError(code);
        return false;
      }
    }
    av_packet_unref(libs.packet);
  }
}

void MediaDecoder::fit(cv::Mat& frame) {
  Libraries& libs = *libs_;
  const AVFrame* picture = libs.picture;
  const cv::Size full(wire::kColumns, wire::kRows);
  cv::Rect area(0, 0, full.width, full.height);
  // The picture's shape on the screen: its pixels need not be square.
  double aspect = picture->sample_aspect_ratio.num > 0 && picture->sample_aspect_ratio.den > 0
                      ? av_q2d(picture->sample_aspect_ratio)
                      : 1.0;
  if (!std::isfinite(aspect) || aspect <= 0) {
    aspect = 1.0;
  }
  if (!settings_.stretch) {
    const double width = picture->width * aspect;
    const double scale = std::min(full.width / width,
                                  static_cast<double>(full.height) / std::max(1, picture->height));
    area.width = std::clamp(static_cast<int>(std::lround(width * scale)), 1, full.width);
    area.height =
        std::clamp(static_cast<int>(std::lround(picture->height * scale)), 1, full.height);
    area.x = (full.width - area.width) / 2;
    area.y = (full.height - area.height) / 2;
  }
  const bool shrinks = area.width < picture->width || area.height < picture->height;
  libs.scaler = sws_getCachedContext(libs.scaler, picture->width, picture->height,
                                     static_cast<AVPixelFormat>(picture->format), area.width,
                                     area.height, AV_PIX_FMT_BGR24,
                                     shrinks ? SWS_AREA : SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (libs.scaler == nullptr) {
    frame.setTo(cv::Scalar::all(0));
    return;
  }
  // The bars are cleared every time: each of the server's buffers takes its turn.
  frame(cv::Rect(0, 0, full.width, area.y)).setTo(cv::Scalar::all(0));
  frame(cv::Rect(0, area.br().y, full.width, full.height - area.br().y)).setTo(cv::Scalar::all(0));
  frame(cv::Rect(0, area.y, area.x, area.height)).setTo(cv::Scalar::all(0));
  frame(cv::Rect(area.br().x, area.y, full.width - area.br().x, area.height))
      .setTo(cv::Scalar::all(0));
  uint8_t* target[4] = {frame.ptr(area.y, area.x), nullptr, nullptr, nullptr};
  const int stride[4] = {static_cast<int>(frame.step[0]), 0, 0, 0};
  sws_scale(libs.scaler, picture->data, picture->linesize, 0, picture->height, target, stride);
}

std::string MediaDecoder::describe() const {
  // The decoder knows the picture's size once it has decoded one.
  return std::string(avcodec_get_name(libs_->codec->codec_id)) + " " +
         std::to_string(libs_->codec->width) + "x" + std::to_string(libs_->codec->height);
}
