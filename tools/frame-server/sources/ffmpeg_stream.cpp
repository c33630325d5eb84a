#include "sources/ffmpeg_stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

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

// What one thread decodes of a camera's H.264, with room to spare: a
// 1920x1080 picture takes it 7 to 10 ms.
constexpr double kPixelsASecondPerThread = 150e6;

// The most pictures decoded at once: each frame thread holds a picture of its
// own, and more of them cost memory and delay for little more speed.
constexpr int kMostFrameThreads = 8;

// How much of a live stream is looked at before its first picture: as many
// bytes, and as much of its time. Time is what counts: a relay starts a new
// reader at its latest keyframe, and when that keyframe is fresh, the rest of
// the time looked at has not been sent yet, and is waited for. A tenth of a
// second, three pictures at 30 frames/s, shows the picture's size and rate.
constexpr const char* kLiveProbeBytes = "500000";
constexpr const char* kLiveProbeMicroseconds = "100000";

// NAL unit types of a sequence parameter set, in H.264 and in H.265.
constexpr int kH264SequenceParameters = 7;
constexpr int kHevcSequenceParameters = 33;

// The processors that this process may run on (taskset, a service's CPUAffinity=).
int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  return std::max(1, CPU_COUNT(&set));
}

// How many pictures are decoded at once (frame threads) so that a stream of
// this size and rate keeps its rate: 1 up to 1920x1080 at 60 frames/s, 2 for
// 3840x2160 at 30; never more than the processors or the bound.
int framesDecodedAtOnce(int width, int height, double fps, int processors) {
  const double pixels = static_cast<double>(std::max(width, 0)) * std::max(height, 0) * fps;
  const int wanted = static_cast<int>(std::ceil(pixels / kPixelsASecondPerThread));
  return std::clamp(wanted, 1, std::min(kMostFrameThreads, processors));
}

}  // namespace

FfmpegStream::FfmpegStream(MediaSettings settings) : settings_(std::move(settings)) {}

FfmpegStream::~FfmpegStream() {
  avcodec_free_context(&codec_);
  avformat_close_input(&format_);
}

int FfmpegStream::interrupted(void* opaque) {
  auto* self = static_cast<FfmpegStream*>(opaque);
  if (self->settings_.stop != nullptr && self->settings_.stop->requested()) {
    return 1;
  }
  const std::int64_t now = nowNs();
  if (std::this_thread::get_id() == self->reader_.load()) {
    self->noteBytes(now);
  }
  const std::int64_t deadline = self->deadlineNs_;
  return deadline > 0 && now > deadline ? 1 : 0;
}

void FfmpegStream::armDeadline() {
  const std::int64_t now = nowNs();
  deadlineNs_ =
      settings_.timeoutS > 0 ? now + static_cast<std::int64_t>(settings_.timeoutS * 1e9) : 0;
  reader_ = std::this_thread::get_id();
  armedAtNs_ = now;
  bytesSeen_ = inputBytes();
  bytesAtNs_ = 0;
}

std::int64_t FfmpegStream::inputBytes() const {
  return format_ != nullptr && format_->pb != nullptr ? format_->pb->bytes_read : 0;
}

void FfmpegStream::noteBytes(std::int64_t nowNs) {
  const std::int64_t bytes = inputBytes();
  if (bytes != bytesSeen_) {
    bytesSeen_ = bytes;
    bytesAtNs_ = nowNs;
  }
}

bool FfmpegStream::bytesCame() {
  noteBytes(nowNs());
  const auto halfWait = static_cast<std::int64_t>(settings_.timeoutS * 0.5e9);
  return bytesAtNs_ != 0 && bytesAtNs_ > armedAtNs_ + halfWait;
}

std::string FfmpegStream::failure(int code) {
  if (code != AVERROR_EXIT) {
    return ffmpegReason(code, avError(code));
  }
  // A wait cut short by the deadline says so in the server's words: it may
  // have been a wait for bytes that the demuxer could read.
  const std::string span = std::to_string(static_cast<int>(settings_.timeoutS)) + " s";
  return bytesCame() ? "packets came for " + span + ", and none could be read"
                     : "nothing came for " + span;
}

std::string FfmpegStream::failed(const std::string& what, int code) {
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
    av_dict_set(&options, "probesize", kLiveProbeBytes, 0);
    av_dict_set(&options, "analyzeduration", kLiveProbeMicroseconds, 0);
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
    error = srtRefused ? "cannot open: the passphrase does not match"
            : code == AVERROR_INVALIDDATA && settings_.live
                ? "cannot open: packets came, and none could be read (" + avError(code) + ")"
                : failed("cannot open", code);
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
  if (avcodec_find_decoder(stream->codecpar->codec_id) == nullptr) {
    error = std::string("no decoder for its video (") +
            avcodec_get_name(stream->codecpar->codec_id) + ")";
    return false;
  }
  if (!withinBound(stream->codecpar->width, stream->codecpar->height, error)) {
    return false;
  }
  const AVRational rate =
      stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
  const double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
  fps_ = std::isfinite(fps) && fps > 0 && fps < 1000 ? fps : 0;
  processors_ = usableProcessors();
  // A file is bounded as a live stream is: each thread holds pictures of its
  // own, and a big picture on as many threads as the machine has takes
  // gigabytes. A live stream's size may be unknown yet (its parameter sets
  // come with its next keyframe): it is known once a picture has decoded.
  return openDecoder(threadsWanted(stream->codecpar->width, stream->codecpar->height), error);
}

// A relay's burst of the seconds since its keyframe gets no more threads than
// the stream needs: each frame thread beyond one holds back a picture, 33 ms
// at 30 frames/s, for as long as the decoder runs on them (to the next
// keyframe, 10 or 20 s away), and those that the stream needs decode such a
// burst several times faster than it plays.
int FfmpegStream::threadsWanted(int width, int height) const {
  return framesDecodedAtOnce(width, height, fps_ > 0 ? fps_ : 30, processors_);
}

bool FfmpegStream::openDecoder(int threads, std::string& error) {
  const AVStream* stream = format_->streams[stream_];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  codec_ = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(codec_, stream->codecpar);
  codec_->max_pixels = settings_.mostPixels > 0 ? settings_.mostPixels : codec_->max_pixels;
  // Frame threads alone: see tuneForLive.
  codec_->thread_type = FF_THREAD_FRAME;
  codec_->thread_count = threads;
  if (settings_.live) {
    tuneForLive();
  }
  const int code = avcodec_open2(codec_, codec, nullptr);
  if (code < 0) {
    error = failed("cannot decode its video", code);
    return false;
  }
  return true;
}

bool FfmpegStream::settles(const AVPacket& packet) {
  // Only where a keyframe that starts afresh can be told, and once the
  // picture's size is known: the decoder's, or the parameter sets' before
  // the first picture.
  if (!settings_.live || !inUnits() || !startsAfresh(packet)) {
    return false;
  }
  if (codec_->width <= 0 && width_ <= 0) {
    sizeOf(packet);
  }
  const int width = codec_->width > 0 ? codec_->width : width_;
  const int height = codec_->width > 0 ? codec_->height : height_;
  return width > 0 && threadsWanted(width, height) != codec_->thread_count;
}

void FfmpegStream::sizeOf(const AVPacket& packet) {
  AVCodecParserContext* parser = av_parser_init(codec_->codec_id);
  AVCodecContext* scratch = avcodec_alloc_context3(nullptr);
  if (parser != nullptr && scratch != nullptr) {
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    std::uint8_t* out = nullptr;
    int outSize = 0;
    av_parser_parse2(parser, scratch, &out, &outSize, packet.data, packet.size, packet.pts,
                     packet.dts, 0);
    width_ = parser->width;
    height_ = parser->height;
  }
  avcodec_free_context(&scratch);
  av_parser_close(parser);
}

bool FfmpegStream::settle(std::string& error) {
  const int threads = threadsWanted(codec_->width > 0 ? codec_->width : width_,
                                    codec_->width > 0 ? codec_->height : height_);
  avcodec_free_context(&codec_);
  return openDecoder(threads, error);
}

bool FfmpegStream::startsAfresh(const AVPacket& packet) const {
  if ((packet.flags & AV_PKT_FLAG_KEY) == 0) {
    return false;
  }
  // The NAL units after each start code (00 00 01): a sequence parameter set?
  const bool h264 = codec_->codec_id == AV_CODEC_ID_H264;
  for (int at = 0; at + 3 < packet.size; ++at) {
    if (packet.data[at] == 0 && packet.data[at + 1] == 0 && packet.data[at + 2] == 1) {
      const std::uint8_t header = packet.data[at + 3];
      if (h264 ? (header & 0x1F) == kH264SequenceParameters
               : ((header >> 1) & 0x3F) == kHevcSequenceParameters) {
        return true;
      }
    }
  }
  return false;
}

void FfmpegStream::tuneForLive() {
  // No slice threads: with them the decoder neither conceals a lost packet
  // nor marks the picture it mended, and with one thread or frame threads it
  // does both (a lost packet then costs a picture mended from the one
  // before, counted as damaged). One thread where it keeps up, with no
  // delay of its own; where it cannot (a 3840x2160 stream), as few frame
  // threads as can, each a picture of delay. The low-delay flag turns frame
  // threads off, so it is for one thread alone.
  if (codec_->thread_count == 1) {
    codec_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  }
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
  if (code == AVERROR(EAGAIN)) {
    return Read::kOther;  // MPEG-TS that lost its sync on bytes that are none of it
  }
  if (code < 0) {
    error = failed("", code);
    return code == AVERROR_EXIT && bytesCame() ? Read::kUnreadable : Read::kFailed;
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
  const AVCodecID id = format_->streams[stream_]->codecpar->codec_id;
  return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC;
}

std::string FfmpegStream::describe() const {
  // The decoder knows the picture's size once it has decoded one.
  return std::string(avcodec_get_name(codec_->codec_id)) + " " + std::to_string(codec_->width) +
         "x" + std::to_string(codec_->height);
}

std::string FfmpegStream::threads() const {
  // What the decoder took of what it was asked for, once open.
  const int count = codec_->thread_count;
  if ((codec_->active_thread_type & FF_THREAD_FRAME) != 0 && count > 1) {
    const int delay = count - 1;
    return std::to_string(count) + " frame threads (" + std::to_string(delay) +
           (delay == 1 ? " frame" : " frames") + " of delay)";
  }
  if ((codec_->active_thread_type & FF_THREAD_SLICE) != 0 && count > 1) {
    return std::to_string(count) + " slice threads";
  }
  return "1 thread";
}
