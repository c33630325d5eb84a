// frame-server-images.so: the image library's decoder, for still images.
#include <opencv2/imgcodecs.hpp>

#include <exception>
#include <type_traits>

#include "modules/parts.h"

extern "C" __attribute__((visibility("default"))) bool frame_server_decode_image(
    const unsigned char* bytes, std::size_t size, cv::Mat* image, std::string* why) {
  try {
    // The library reads from a matrix, but does not write to it.
    const cv::Mat data(1, static_cast<int>(size), CV_8U, const_cast<unsigned char*>(bytes));
    *image = cv::imdecode(data, cv::IMREAD_UNCHANGED);
    return true;
  } catch (const cv::Exception& failure) {
    *why = failure.err + (failure.func.empty() ? "" : " in " + failure.func);
  } catch (const std::exception& failure) {
    *why = failure.what();
  }
  return false;
}

// Checked against the type that the server looks the function up as.
static_assert(std::is_same_v<decltype(&frame_server_decode_image), parts::DecodeImage>);
