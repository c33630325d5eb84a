/*
 * Drives a video from packets to pictures as a loop that asks the decoder first and feeds it only
 * when it wants more. Packets that are read go into the assembly, whole pictures go from there to
 * the decoder, and the keyframe watch hears of each video packet, refused picture and picture
 * kept. The watch's verdict can stop the loop while packets still come. The flags draining_ and
 * settling_ tell the input's real end from a drain made to open the decoder again. After decode()
 * returns true, fit() or keep() takes the picture, before the next decode() replaces it.
 */
#include "sources/media_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/version.h>
}

#include <limits>

#include "sources/ffmpeg_stream.h"
#include "sources/packet_assembly.h"
#include "sources/picture_fit.h"

namespace {

void freePacket(AVPacket* packet) {
  av_packet_free(&packet);
}

// May run on null: a shared_ptr calls its deleter for a null pointer too, as in keep() when the
// clone fails, and av_frame_free() accepts that.
void freeFrame(AVFrame* frame) {
  av_frame_free(&frame);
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

KeyframeWatch::Settings watchSettings(const MediaSettings& settings) {
  KeyframeWatch::Settings watch;
  watch.timeoutS = settings.live ? settings.timeoutS : 0;
  watch.keyframeWaitS = settings.keyframeWaitS;
  watch.showBeforeKeyframe = settings.showBeforeKeyframe;
  return watch;
}

}  // namespace

// Members are initialised in the order the header declares them: stream_ has to stay ahead of
// joinsParts_, which asks it, and joinsParts_ ahead of assembly_.
MediaDecoder::MediaDecoder(const MediaSettings& settings, std::unique_ptr<FfmpegStream> stream)
    : settings_(settings),
      stream_(std::move(stream)),
      // Parts of an H.264 or H.265 picture, start codes and all, join up
      // into one packet.
      joinsParts_(settings.live && stream_->inUnits()),
      assembly_(std::make_unique<PacketAssembly>(joinsParts_)),
      fit_(std::make_shared<PictureFit>(settings.stretch)),
      watch_(watchSettings(settings), KeyframeWatch::Clock::now()),
      packet_(av_packet_alloc(), &freePacket),
      picture_(av_frame_alloc(), &freeFrame),
      timestamp_(std::numeric_limits<double>::quiet_NaN()) {}

// Defined here, where the classes that the header only declares are complete, as unique_ptr needs
// to delete them.
MediaDecoder::~MediaDecoder() = default;

bool MediaDecoder::knowsScheme(const std::string& scheme) {
  return FfmpegStream::knowsScheme(scheme);
}

std::unique_ptr<MediaDecoder> MediaDecoder::open(const std::string& url,
                                                 const MediaSettings& settings, std::string& error,
                                                 bool* refusedLogin) {
  std::unique_ptr<FfmpegStream> stream = FfmpegStream::open(url, settings, error, refusedLogin);
  if (!stream) {
    return nullptr;
  }
  return std::unique_ptr<MediaDecoder>(new MediaDecoder(settings, std::move(stream)));
}

bool MediaDecoder::decode(std::string& error) {
  error.clear();
  waitingForKeyframe_ = false;
  for (;;) {
    switch (stream_->receive(picture_.get(), error)) {
      case FfmpegStream::Received::kPicture:
        if (notePicture()) {
          return true;
        }
        continue;
      case FfmpegStream::Received::kEnd:
        // The same result ends both kinds of drain. With settling_ set, the input goes on:
        // settle() readies the decoder and the loop resumes with the whole picture still held in
        // the assembly.
        if (settling_) {  // every picture is out: the decoder starts again
          settling_ = false;
          if (!stream_->settle(error)) {
            return false;
          }
          continue;
        }
        return false;
      case FfmpegStream::Received::kFailed:
        return false;
      case FfmpegStream::Received::kWants:
        break;
    }
    if (draining_) {
      return false;
    }
    // The decoder wants more: the next whole picture, or the next packet
    // of the picture's stream.
    if (settlesNow()) {
      continue;
    }
    // A whole picture is sent before another packet is read, so the assembly is emptied first.
    if (!(assembly_->whole() != nullptr ? sendWhole(error) : readPacket(error))) {
      return false;
    }
  }
}

bool MediaDecoder::settlesNow() {
  const AVPacket* whole = assembly_->whole();
  // While settling_ is set the drain is already under way, and a second one must not begin.
  if (settling_ || whole == nullptr || !stream_->settles(*whole)) {
    return false;
  }
  settling_ = true;
  stream_->drain();
  return true;
}

bool MediaDecoder::notePicture() {
  AVFrame* picture = picture_.get();
  // The watch is not told of a dropped picture, so judge() still counts the stream as waiting for
  // its first keyframe, and timestamp_ and damaged_ keep their values.
  if (joinsParts_ && !watch_.keyframeCame() && !settings_.showBeforeKeyframe) {
    // Built on gray, before the stream's first keyframe: H.265's decoder
    // puts such pictures out (H.264's holds them back itself).
    av_frame_unref(picture);
    return false;
  }
  const bool flagged =
      (picture->flags & AV_FRAME_FLAG_CORRUPT) != 0 || picture->decode_error_flags != 0;
  damaged_ = watch_.picture(flagged, isKeyframe(picture), KeyframeWatch::Clock::now());
  timestamp_ = stream_->secondsOf(picture);
  return true;
}

bool MediaDecoder::readPacket(std::string& error) {
  AVPacket* packet = packet_.get();
  switch (stream_->read(packet, error)) {
    case FfmpegStream::Read::kFailed:
      return false;
    case FfmpegStream::Read::kUnreadable:
      givesNoPictures_ = true;
      return false;
    case FfmpegStream::Read::kEnd:
      // Finishing may make a last picture whole. It is then sent first, and the drain begins when
      // a later read finds the end with nothing left to send.
      assembly_->finish();  // the last picture is whole now
      if (assembly_->whole() == nullptr) {
        draining_ = true;
        stream_->drain();
      }
      return true;
    case FfmpegStream::Read::kVideo:
      watch_.packet();
      // A keyframe without a time is left out, since the interval is worked out from times: stamps
      // of 90000 and 270000 at 1/90000 s a tick give 2 s.
      if ((packet->flags & AV_PKT_FLAG_KEY) != 0 && packet->pts != AV_NOPTS_VALUE) {
        watch_.keyframe(packet->pts, stream_->secondsPerTick(), KeyframeWatch::Clock::now());
      }
      if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
        watch_.dataMissing();  // MPEG-TS's counters say so
      }
      if (!assembly_->take(packet)) {
        error = "cannot decode its video: out of memory";
        return false;
      }
      break;
    case FfmpegStream::Read::kOther:
      break;
  }
  // Packets of other streams are judged too: they keep the reads from timing out even when no
  // picture comes.
  return keepsWatching(error);
}

bool MediaDecoder::sendWhole(std::string& error) {
  const FfmpegStream::Sent sent = stream_->send(assembly_->whole(), error);
  // Moves on whatever the result, after send() has used the packet. A refused picture is thus
  // skipped and decoding continues; only kFailed ends it.
  assembly_->next();
  if (sent == FfmpegStream::Sent::kRefused) {
    watch_.packetRefused();
  }
  return sent != FfmpegStream::Sent::kFailed;
}

bool MediaDecoder::keepsWatching(std::string& error) {
  switch (watch_.judge(KeyframeWatch::Clock::now())) {
    case KeyframeWatch::Verdict::kGoOn:
      return true;
    case KeyframeWatch::Verdict::kWaitingForKeyframe:
      error = "waiting for the stream's first keyframe";
      // givesNoPictures_ stays false here, which tells this pause from a lost stream; the packets
      // gathered so far are kept for the next decode().
      waitingForKeyframe_ = true;
      return false;
    case KeyframeWatch::Verdict::kNoPictures:
      error = watch_.noPictures();
      givesNoPictures_ = true;
      return false;
  }
  return true;
}

void MediaDecoder::fit(cv::Mat& frame) {
  fit_->fit(*picture_, frame);
}

std::function<void(cv::Mat& frame)> MediaDecoder::keep() {
  // The decoder's pictures are counted references to its buffers: the one
  // kept holds its buffer until it has been fitted.
  std::shared_ptr<AVFrame> kept(av_frame_clone(picture_.get()), &freeFrame);
  // A share of its own, so that the returned function does not need this object to be alive.
  std::shared_ptr<PictureFit> fit = fit_;
  return [kept, fit](cv::Mat& frame) {
    if (kept) {
      fit->fit(*kept, frame);
    } else {
      frame.setTo(cv::Scalar::all(0));  // out of memory
    }
  };
}

double MediaDecoder::fps() const {
  return stream_->fps();
}

std::int64_t MediaDecoder::bytesRead() const {
  return stream_->payloadRead();
}

std::string MediaDecoder::describe() const {
  return stream_->describe();
}

std::string MediaDecoder::threads() const {
  return stream_->threads();
}
