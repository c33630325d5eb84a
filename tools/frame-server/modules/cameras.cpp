// frame-server-cameras.so: the capture library's cameras, on V4L2.
#include <opencv2/videoio.hpp>

#include <exception>
#include <memory>
#include <type_traits>

#include "modules/parts.h"

namespace {

// Wraps a capture that is already open as the server's Camera. A cv::Exception while reading ends
// in read() as false with why, so that it does not cross into the server.
class Capture : public parts::Camera {
 public:
  explicit Capture(std::unique_ptr<cv::VideoCapture> capture) : capture_(std::move(capture)) {}

  bool read(cv::Mat& picture, std::string& why) override {
    try {
      // An empty picture counts as a failure even when the library reports success.
      if (capture_->read(picture) && !picture.empty()) {
        return true;
      }
      why = "the camera stopped delivering frames";
    } catch (const cv::Exception& failure) {
      why = "the camera's picture could not be read: " + failure.err;
    }
    return false;
  }

  int width() const override { return static_cast<int>(capture_->get(cv::CAP_PROP_FRAME_WIDTH)); }
  int height() const override { return static_cast<int>(capture_->get(cv::CAP_PROP_FRAME_HEIGHT)); }

 private:
  std::unique_ptr<cv::VideoCapture> capture_;
};

}  // namespace

// The camera returned is the caller's to delete, which Camera's virtual destructor allows, and the
// capture goes with it. path is used only where index is negative.
extern "C" __attribute__((visibility("default"))) parts::Camera* frame_server_open_camera(
    int index, const char* path, std::string* why) {
  try {
    auto capture = std::make_unique<cv::VideoCapture>();
#if CV_VERSION_MAJOR >= 4
    const bool opened =
        index >= 0 ? capture->open(index, cv::CAP_V4L2) : capture->open(path, cv::CAP_V4L2);
#else
    const bool opened = index >= 0 ? capture->open(index) : capture->open(path);
#endif
    if (opened) {
      return new Capture(std::move(capture));
    }
    // Cleared, so that text left in the caller's string is not taken for the library's reason.
    why->clear();
  } catch (const cv::Exception& failure) {
    *why = failure.err;
  } catch (const std::exception& failure) {
    *why = failure.what();
  }
  return nullptr;
}

// Checked against the type that the server looks the function up as.
static_assert(std::is_same_v<decltype(&frame_server_open_camera), parts::OpenCamera>);
