// The server's two loadable parts, and what each offers: the image library's
// decoder and the capture library's cameras. Each is a shared module loaded
// the first time a source needs it (loader.h), for these two libraries bring
// some two hundred shared libraries with them (GDAL, GStreamer, codecs of
// every kind), whose loading and linking costs every server a tenth of a
// second of CPU at its start: on demand, at a viewer's connection, that is
// time before the first picture, and a stream or a file never needs them.
//
// Each part has one function of C linkage, found by its name. Nothing thrown
// crosses between a part and the server: a failure comes back as false, or
// null, with the reason in why.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>

namespace parts {

// frame-server-images.so: decodes a still image's bytes, as the image
// library reads them (any depth, any channels).
constexpr const char* kImages = "frame-server-images.so";
constexpr const char* kDecodeImage = "frame_server_decode_image";
using DecodeImage = bool (*)(const unsigned char* bytes, std::size_t size, cv::Mat* image,
                             std::string* why);

// A camera, opened by the capture library.
class Camera {
 public:
  virtual ~Camera() = default;
  // The next picture; false when there is none, with why.
  virtual bool read(cv::Mat& picture, std::string& why) = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
};

// frame-server-cameras.so: opens the camera of a V4L2 device, by its index
// (0 for /dev/video0) or, where index is negative, by its path. Null when it
// does not open: why says what the library said, or is empty when it said
// nothing.
constexpr const char* kCameras = "frame-server-cameras.so";
constexpr const char* kOpenCamera = "frame_server_open_camera";
using OpenCamera = Camera* (*)(int index, const char* path, std::string* why);

}  // namespace parts
