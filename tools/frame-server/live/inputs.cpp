/*
 * Turns the live source named in the settings into an opener, a function that is called again for
 * each try and gives a fresh LiveInput, or null with the reason. makeLiveOpener() picks a helper
 * by the kind of source, and the camera and raw helpers check the path once before any try. The
 * opener copies the settings it needs but refers to stop, as the inputs do, so the Stop must
 * outlive them all. One loop then drives an input: wait() until there is a picture, then take() or
 * keep() before the next wait().
 */
#include "live/inputs.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "descriptor.h"
#include "modules/loader.h"
#include "modules/parts.h"
#include "sources/media_decoder.h"
#include "sources/raw_source.h"
#include "sources/source.h"
#include "sources/video_source.h"
#include "text_helpers.h"
#include "wire.h"

namespace {

// What a device that opens but that the capture library could not capture
// from is not, which that library does not say.
std::string whatTheDeviceIsNot(const std::string& path) {
  // The checks go from the outside in: does the node open, does it answer as a video device, does
  // it capture. The first that fails is the reason given.
  const Descriptor fd(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    return std::strerror(errno);
  }
  v4l2_capability capability{};
  const bool video = ioctl(fd.get(), VIDIOC_QUERYCAP, &capability) == 0;
  if (!video) {
    return "it is not a video device";
  }
  // capabilities speaks for the whole physical device, device_caps for this node alone, and the
  // flag says that the second is filled in. A webcam's metadata node may list video capture in the
  // first, for the node beside it, and not in the second.
  const std::uint32_t kinds = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                                  ? capability.device_caps
                                  : capability.capabilities;
  if ((kinds & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) == 0) {
    return "it captures no pictures (a camera's other device, for its metadata, say)";
  }
  return "the capture library did not say why";
}

}  // namespace

// take() runs at once, on the caller's thread, before the next wait() can overwrite the input's
// picture. The function returned holds the frame alone, not the input, and its copies share that
// one frame.
LiveInput::Kept LiveInput::keep() {
  // A copy, for inputs whose pictures need no more work.
  auto frame = std::make_shared<cv::Mat>(wire::kRows, wire::kColumns, CV_8UC3);
  take(*frame);
  return [frame](cv::Mat& into) { frame->copyTo(into); };
}

namespace {

class MediaInput : public LiveInput {
 public:
  MediaInput(std::unique_ptr<MediaDecoder> decoder, const Stop& stop)
      : decoder_(std::move(decoder)), stop_(stop) {}

  Wait wait(std::string& why) override {
    if (decoder_->decode(why)) {
      return Wait::kPicture;
    }
    // Asked before the other reasons: the decoder was given the same Stop, so its failure may be
    // no more than that, and a stop must not be logged as a loss.
    if (stop_.requested()) {
      return Wait::kStopped;
    }
    if (decoder_->waitingForKeyframe()) {
      return Wait::kWaitingForKeyframe;
    }
    if (why.empty()) {
      why = "the stream ended";
    }
    return decoder_->gaveNoPictures() ? Wait::kNoPictures : Wait::kLost;
  }

  void take(cv::Mat& frame) override { decoder_->fit(frame); }
  // The default would run take(), and so the scaling, on the reader's thread; the decoder's own
  // keep() replaces it.
  Kept keep() override { return decoder_->keep(); }

  bool damaged() const override { return decoder_->damaged(); }
  double timestamp() const override { return decoder_->timestamp(); }
  double keyframeInterval() const override { return decoder_->keyframeInterval(); }
  std::int64_t bytesRead() const override { return decoder_->bytesRead(); }

  std::string describe() const override {
    char rate[32] = "";
    // An unknown rate leaves the text empty. %g drops needless zeros: 30 is shown as 30, and
    // 30000/1001 as 29.97.
    if (decoder_->fps() > 0) {
      std::snprintf(rate, sizeof rate, ", %g frames/s", decoder_->fps());
    }
    return decoder_->describe() + rate + ", decoded on " + decoder_->threads();
  }

  std::string decoding() const override {
    // Cuts off a remark in brackets, so "2 frame threads (...)" gives "2 frame threads". Without
    // one, find() gives npos and the whole text stays.
    const std::string threads = decoder_->threads();
    return decoder_->describe() + " on " + threads.substr(0, threads.find(" ("));
  }

 private:
  std::unique_ptr<MediaDecoder> decoder_;
  const Stop& stop_;
};

// take() has no way to report a failure, so it leaves the reason in failure_ for the next wait().
// Nothing clears it: from then on this input stays lost, and only a new opening helps.
class CameraInput : public LiveInput {
 public:
  CameraInput(std::unique_ptr<parts::Camera> camera, bool stretch, const Stop& stop)
      : camera_(std::move(camera)), stretch_(stretch), stop_(stop) {}

  Wait wait(std::string& why) override {
    // read() is not handed the Stop, so one requested while it runs is seen here, at the next
    // call.
    if (stop_.requested()) {
      return Wait::kStopped;
    }
    if (!failure_.empty()) {
      why = failure_;
      return Wait::kLost;
    }
    return camera_->read(picture_, why) ? Wait::kPicture : Wait::kLost;
  }

  void take(cv::Mat& frame) override {
    try {
      fitFrame(picture_, frame, stretch_);
    } catch (const cv::Exception& failure) {
      // Black for now; the next wait() tells the camera lost.
      frame.setTo(cv::Scalar::all(0));
      failure_ = "the camera's picture cannot be shown: " + failure.err;
    }
  }

  std::string describe() const override {
    return std::to_string(camera_->width()) + "x" + std::to_string(camera_->height());
  }

 private:
  std::unique_ptr<parts::Camera> camera_;
  const bool stretch_;
  const Stop& stop_;
  cv::Mat picture_;
  std::string failure_;  // why a picture could not be shown
};

// Frames are read straight into buffer_, one unbroken block of 960 x 540 x 3 = 1,555,200 bytes,
// which take() copies out before the next read reuses it.
class RawInput : public LiveInput {
 public:
  RawInput(int fd, std::string name, double timeoutS, const Stop& stop)
      : fd_(fd),
        name_(std::move(name)),
        timeoutS_(timeoutS),
        stop_(stop),
        buffer_(wire::kRows, wire::kColumns, CV_8UC3) {}

  Wait wait(std::string& why) override {
    std::string error;
    // have_ carries the progress within a frame from call to call. It is left alone on silence, so
    // a frame that stalled halfway goes on where it stopped; clearing it there would shift every
    // later frame. A timeout of 2.5 s is passed as 2500 ms.
    switch (readRawFrame(fd_.get(), buffer_.data, static_cast<int>(std::lround(timeoutS_ * 1000)),
                         stop_.fd(), have_, error)) {
      case RawRead::kFrame:
        have_ = 0;
        read_ += static_cast<std::int64_t>(wire::kFrameBytes);
        return Wait::kPicture;
      case RawRead::kSilent:
        why = "nothing came for " + secondsText(timeoutS_);
        return Wait::kSilent;
      case RawRead::kStopped:
        return Wait::kStopped;
      case RawRead::kFailed:
        why = name_ + ": " + error;
        return Wait::kLost;
      case RawRead::kEnd:
        break;
    }
    // Only kEnd comes here. The bytes of an unfinished frame are named in the reason, then
    // forgotten.
    why = name_ + " ended" +
          (have_ > 0 ? ", " + std::to_string(have_) + " bytes into a frame" : std::string());
    have_ = 0;
    return Wait::kLost;
  }

  void take(cv::Mat& frame) override { buffer_.copyTo(frame); }
  std::int64_t bytesRead() const override { return read_; }

 private:
  const RawDescriptor fd_;
  const std::string name_;
  const double timeoutS_;
  const Stop& stop_;
  cv::Mat buffer_;
  std::size_t have_ = 0;   // of the frame being read
  std::int64_t read_ = 0;  // of the frames read whole
};

// Nothing is checked beforehand, so there is no error to return: a URL that does not open is found
// out in open(), and may be tried again.
void openerForUrl(const LiveSettings& live, const Stop& stop, LiveOpener& opener) {
  const std::string& url = live.source.source;
  MediaSettings settings;
  settings.timeoutS = live.sourceTimeoutS;
  settings.live = true;
  settings.rtspTransport = live.rtspTransport;
  settings.keyframeWaitS = live.keyframeWaitS;
  settings.showBeforeKeyframe = live.showBeforeKeyframe;
  settings.stretch = live.source.stretch;
  settings.mostPixels = static_cast<std::int64_t>(live.source.maxMegapixels * 1e6);
  settings.stop = &stop;
  opener.name = url;
  opener.ceilingFps = live.fps.value_or(0);
  opener.open = [settings, url, &stop](std::string& why,
                                       bool& refusedLogin) -> std::unique_ptr<LiveInput> {
    auto decoder = MediaDecoder::open(url, settings, why, &refusedLogin);
    if (!decoder) {
      why = url + ": " + why;
      return nullptr;
    }
    return std::make_unique<MediaInput>(std::move(decoder), stop);
  };
}

bool openerForCamera(const LiveSettings& settings, const Stop& stop, LiveOpener& opener,
                     std::string& error) {
  const std::string& source = settings.source.source;
  int index = -1;
  std::string path;
  cameraDevice(source, index, path);  // well formed: the command line was checked
  // A camera plugged in later is waited for with --wait-for-source, as a
  // stream that is not up yet.
  struct stat info {};
  // Two cases are refused: a missing path, unless the source may be waited for, and a path that
  // exists but is no character device, which waiting would not change.
  const bool exists = stat(path.c_str(), &info) == 0;
  if ((!exists && !settings.source.waitForSource) || (exists && !S_ISCHR(info.st_mode))) {
    error = "cannot open " + source + ": no capture device " + path +
            (exists ? " (it is not a device)" : "");
    return false;
  }
  opener.name = source;
  opener.ceilingFps = settings.fps.value_or(0);
  const bool stretch = settings.source.stretch;
  opener.open = [index, path, stretch, &stop](
                    std::string& why, bool& /*refusedLogin*/) -> std::unique_ptr<LiveInput> {
    struct stat device {};
    // Looked up anew on each try, since the device may have come or gone since the check above.
    if (stat(path.c_str(), &device) != 0) {
      why = "no capture device " + path;
      return nullptr;
    }
    // The device itself says why it does not open (its permissions, or no
    // driver behind it), where the image library would not.
    if (!Descriptor(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)).valid()) {
      why = "cannot open the capture device " + path + ": " + std::strerror(errno) +
            (errno == EACCES ? " (its group, video, may open it)" : "");
      return nullptr;
    }
    const auto openCamera =
        partFunctionAs<parts::OpenCamera>(parts::kCameras, parts::kOpenCamera, why);
    if (openCamera == nullptr) {
      return nullptr;
    }
    std::unique_ptr<parts::Camera> camera(openCamera(index, path.c_str(), &why));
    // The library's own reason comes first; the device is probed only when it gave none.
    if (camera == nullptr) {
      why = "the capture device " + path +
            " could not be opened: " + (why.empty() ? whatTheDeviceIsNot(path) : why);
      return nullptr;
    }
    return std::make_unique<CameraInput>(std::move(camera), stretch, stop);
  };
  return true;
}

bool openerForRaw(const LiveSettings& settings, const Stop& stop, LiveOpener& opener,
                  std::string& error) {
  const std::string& source = settings.source.source;
  const bool standardInput = kindOf(source) == SourceKind::kStandardInput;
  // "raw:/tmp/pipe" becomes "/tmp/pipe"; "-" stands for standard input, here and in open() below.
  const std::string path = standardInput ? "-" : source.substr(std::strlen("raw:"));
  if (!standardInput && access(path.c_str(), R_OK) != 0 && !settings.source.waitForSource) {
    error = cannotOpen("raw:" + path, path, errno);
    return false;
  }
  opener.name = standardInput ? "standard input" : "raw:" + path;
  opener.reopenable = !standardInput;
  // Raw frames have no clock of their own: --fps, or the paced rate, caps them.
  opener.ceilingFps = settings.fps.value_or(kPacedFps);
  const double timeoutS = settings.sourceTimeoutS;
  const std::string name = opener.name;
  opener.open = [path, name, timeoutS, &stop](
                    std::string& why, bool& /*refusedLogin*/) -> std::unique_ptr<LiveInput> {
    int fd = STDIN_FILENO;
    if (path != "-") {
      // A pipe with no writer yet must not block the open; it is read once one comes.
      fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) {
        why = "cannot open " + name + ": " + std::strerror(errno);
        return nullptr;
      }
      // Only the open was to be non-blocking: the flag is taken off again, and the descriptor's
      // other flags are kept.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return std::make_unique<RawInput>(fd, name, timeoutS, stop);
  };
  return true;
}

}  // namespace

bool makeLiveOpener(const LiveSettings& settings, const Stop& stop, LiveOpener& opener,
                    std::string& error) {
  switch (kindOf(settings.source.source)) {
    case SourceKind::kUrl:
      openerForUrl(settings, stop, opener);
      return true;
    case SourceKind::kCamera:
      return openerForCamera(settings, stop, opener, error);
    // openerForRaw() cuts four characters off anything but standard input without looking at them,
    // so a source of another kind must not get this far.
    default:
      return openerForRaw(settings, stop, opener, error);
  }
}
