// Careless and hostile input to the real frame server: files that are not
// what a source should be (a pipe, a folder, a PNG whose header claims four
// billion pixels, pictures and videos past --max-megapixels), sources written
// wrong, and secrets on the command line or in a source file that others may
// read. Each gets a line that says what is wrong and a clean exit, or the
// stream; none aborts, hangs, or writes a secret.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/frames.h"
#include "support/process.h"
#include "support/server_process.h"

namespace {

using std::chrono::seconds;

constexpr std::size_t F = kFrameBytes;

// A folder of the test's own for its fixtures, removed with what it holds.
class Folder {
 public:
  Folder() : path_(temporaryFolder("hostile")) {}
  ~Folder() {
    const std::string remove = "rm -rf '" + path_ + "'";
    [[maybe_unused]] const int status = std::system(remove.c_str());
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string bigEndian32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// A PNG chunk; the checksum is left at zero, since nothing decodes it.
std::string pngChunk(const std::string& type, const std::string& data) {
  return bigEndian32(static_cast<std::uint32_t>(data.size())) + type + data + std::string(4, '\0');
}

// 74 bytes: a PNG whose header says 65535x65535, 8-bit RGB, and a scrap of data.
std::string hugePngHeader() {
  const std::string header =
      bigEndian32(65535) + bigEndian32(65535) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) +
         pngChunk("IDAT", std::string(17, '\x78')) + pngChunk("IEND", "");
}

// A solid-colour MJPG clip of width by height.
std::string writeClip(const std::string& path, int width, int height) {
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25,
                         cv::Size(width, height));
  const cv::Mat picture(height, width, CV_8UC3, cv::Scalar(30, 40, 200));
  for (int i = 0; i < 3; ++i) {
    writer.write(picture);
  }
  return path;
}

// --- Sources that are refused at the start.

struct Refusal {
  const char* name;
  // The command line, made in the case's folder; "{}" stands for it.
  std::function<std::vector<std::string>(const Folder&)> args;
  int status;
  const char* line;
};

void PrintTo(const Refusal& test, std::ostream* out) {
  *out << test.name;
}

class Refused : public testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithALineThatSaysWhyAndAClearExit) {
  const Refusal& test = GetParam();
  const Folder folder;
  Process server(binaryPath("tools/frame-server/frame-server"), test.args(folder));
  const auto status = server.waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value()) << "it hung:\n" << server.err();
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status << "\n" << server.err();
  EXPECT_EQ(WEXITSTATUS(*status), test.status) << server.err();
  EXPECT_NE(server.err().find(test.line), std::string::npos) << server.err();
  EXPECT_EQ(server.err().find("listening"), std::string::npos) << server.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    testing::Values(
        Refusal{"APngHeaderOfFourBillionPixels",
                [](const Folder& f) {
                  writeFile(f / "huge.png", hugePngHeader());
                  return std::vector<std::string>{"--source", f / "huge.png"};
                },
                1,
                "huge.png': a PNG picture of 65535x65535 (4294.8 megapixels), more than the 40 "
                "megapixels that --max-megapixels allows"},
        Refusal{"AVideoPastTheBound",
                [](const Folder& f) {
                  return std::vector<std::string>{"--source", writeClip(f / "clip.avi", 640, 480),
                                                  "--max-megapixels", "0.2"};
                },
                1,
                "its pictures are 640x480 (0.3 megapixels), more than the 0.2 megapixels that "
                "--max-megapixels allows"},
        Refusal{"AVideoFileThatIsANamedPipe",
                [](const Folder& f) {
                  mkfifo((f / "pipe").c_str(), 0600);
                  return std::vector<std::string>{"--source", f / "pipe", "--wait-for-source"};
                },
                2,
                "pipe': it is a named pipe (FIFO), not a video file or image; raw frames from a "
                "pipe are raw:"},
        Refusal{"AVideoFileThatIsAFolder",
                [](const Folder& f) {
                  return std::vector<std::string>{"--source", f.path(), "--wait-for-source"};
                },
                2, "': it is a folder, not a video file or image"},
        Refusal{"AVideoFileThatIsADevice",
                [](const Folder&) {
                  return std::vector<std::string>{"--source", "/dev/zero"};
                },
                2, "cannot open '/dev/zero': it is a character device"},
        Refusal{"RawFramesFromAFolder",
                [](const Folder& f) {
                  return std::vector<std::string>{"--source", "raw:" + f.path()};
                },
                2, " is a folder; raw:PATH names a file or a pipe of raw frames"},
        Refusal{"LiveRawFramesFromAFolder",
                [](const Folder& f) {
                  return std::vector<std::string>{"--source", "raw:" + f.path(), "--live"};
                },
                2, " is a folder; raw:PATH names a file or a pipe of raw frames"},
        Refusal{"ASchemeInCapitals",
                [](const Folder&) {
                  return std::vector<std::string>{"--source", "RTSP://127.0.0.1:9/cam"};
                },
                2,
                "the scheme of 'RTSP://127.0.0.1:9/cam' is written 'RTSP': the libraries take it "
                "in small letters only, as rtsp://"},
        Refusal{"ASourceFileThatIsAFolder",
                [](const Folder& f) {
                  return std::vector<std::string>{"--source-file", f.path()};
                },
                2, " is a folder: give the file whose first line is the source"},
        Refusal{"APictureWhoseDataIsDamaged",
                [](const Folder& f) {
                  std::string png;
                  {
                    cv::imwrite(f / "good.png", cv::Mat(64, 64, CV_8UC3, cv::Scalar(1, 2, 3)));
                    std::ifstream in(f / "good.png", std::ios::binary);
                    png.assign(std::istreambuf_iterator<char>(in), {});
                  }
                  for (std::size_t i = 40; i < png.size(); ++i) {
                    png[i] = static_cast<char>(png[i] ^ 0x5A);
                  }
                  writeFile(f / "damaged.png", png);
                  return std::vector<std::string>{"--source", f / "damaged.png"};
                },
                1, "cannot decode '"}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// --- Each format that the image library reads: its size is read from its
// header, held to the bound, and within it the picture is served.

struct Format {
  const char* extension;
  const char* name;
  bool floats = false;  // its pixels are written as floats from 0 to 1
};

void PrintTo(const Format& format, std::ostream* out) {
  *out << format.name;
}

class ImageFormat : public testing::TestWithParam<Format> {};

TEST_P(ImageFormat, IsHeldToTheBoundBeforeItIsDecoded) {
  const Format& format = GetParam();
  const Folder folder;
  const std::string image = folder / "picture" + format.extension;
  const cv::Scalar colour(10, 120, 230);
  cv::Mat picture(540, 960, CV_8UC3, colour);
  if (format.floats) {
    picture.convertTo(picture, CV_32FC3, 1.0 / 255);
  }
  ASSERT_TRUE(cv::imwrite(image, picture)) << format.name;
  {
    Process refused(binaryPath("tools/frame-server/frame-server"),
                    {"--source", image, "--max-megapixels", "0.5"});
    const auto status = refused.waitForExit(seconds(30));
    ASSERT_TRUE(status.has_value() && WIFEXITED(*status)) << refused.err();
    EXPECT_EQ(WEXITSTATUS(*status), 1) << refused.err();
    EXPECT_NE(refused.err().find(std::string("a ") + format.name +
                                 " picture of 960x540 (0.5 megapixels), more than the 0.5 "
                                 "megapixels that --max-megapixels allows"),
              std::string::npos)
        << refused.err();
  }
  ServerProcess served({"--source", image, "--fps", "0", "--max-megapixels", "0.6"});
  ASSERT_NE(served.port(), 0) << served.process().err();
  const Received got = view(served.port());
  ASSERT_EQ(got.bytes.size(), F) << served.process().err();
  const unsigned char* pixel = &got.bytes[(std::size_t{270} * kColumns + 480) * 3];
  for (int channel = 0; channel < 3; ++channel) {
    EXPECT_NEAR(pixel[channel], colour[channel], 12) << format.name << ", channel " << channel;
  }
}

INSTANTIATE_TEST_SUITE_P(Each, ImageFormat,
                         testing::Values(Format{".png", "PNG"}, Format{".jpg", "JPEG"},
                                         Format{".bmp", "BMP"}, Format{".webp", "WebP"},
                                         Format{".tiff", "TIFF"}, Format{".ppm", "PNM"},
                                         Format{".pam", "PAM"}, Format{".pfm", "PFM", true},
                                         Format{".ras", "Sun raster"}, Format{".jp2", "JPEG 2000"},
                                         Format{".hdr", "Radiance HDR"}),
                         [](const testing::TestParamInfo<Format>& info) {
                           std::string name = info.param.name;
                           name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
                           return name;
                         });

// --- A hostile file that appears while the source is waited for: the
// server says why it is not taken, goes on, and still stops at once.

struct Arrival {
  const char* name;
  std::function<void(const std::string&)> make;  // puts it at this path
  const char* line;                              // what the server then says
};

void PrintTo(const Arrival& arrival, std::ostream* out) {
  *out << arrival.name;
}

class AppearsLater : public testing::TestWithParam<Arrival> {};

TEST_P(AppearsLater, IsNotTakenAndTheServerGoesOnAndStops) {
  const Arrival& arrival = GetParam();
  const Folder folder;
  const std::string path = folder / "later.png";
  ServerProcess server({"--source", path, "--wait-for-source"}, ServerProcess::Status::kShown);
  ASSERT_NE(server.port(), 0) << server.process().err();
  ASSERT_TRUE(server.process().waitForErr("source not available: ", seconds(30)));
  arrival.make(path);
  ASSERT_TRUE(server.process().waitForErr(
      std::string("source still not available: ") + arrival.line, seconds(30)))
      << server.process().err();
  EXPECT_TRUE(server.process().running());
  server.process().signal(SIGTERM);
  const auto status = server.process().waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value()) << server.process().err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << server.process().err();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AppearsLater,
    testing::Values(Arrival{"AHugePicture",
                            [](const std::string& path) {
                              writeFile(path + ".part", hugePngHeader());
                              std::rename((path + ".part").c_str(), path.c_str());
                            },
                            "cannot decode '"},
                    Arrival{"ANamedPipe",
                            [](const std::string& path) { mkfifo(path.c_str(), 0600); },
                            "cannot open '"}),
    [](const testing::TestParamInfo<Arrival>& info) { return info.param.name; });

// --- Secrets: a source with a password on the command line, which every
// user of the machine can read, is warned of; a source file that others may
// change or read too; none of it holds the start up.

struct SourceFileCase {
  const char* name;
  std::function<void(const std::string&)> make;  // makes the source file at this path
  const char* warning;  // what the start says, or null for no warning at all
};

void PrintTo(const SourceFileCase& test, std::ostream* out) {
  *out << test.name;
}

class SourceFile : public testing::TestWithParam<SourceFileCase> {};

TEST_P(SourceFile, IsReadAndWarnedOfAsItsModeSays) {
  const SourceFileCase& test = GetParam();
  const Folder folder;
  const std::string path = folder / "source";
  test.make(path);
  ServerProcess server({"--source-file", path, "--fps", "0", "--frames", "1"},
                       ServerProcess::Status::kQuiet, serverWithTestAids());
  ASSERT_NE(server.port(), 0) << server.process().err();
  // Its first frame comes after every line of the start.
  EXPECT_EQ(view(server.port()).bytes.size(), F) << server.process().err();
  const std::string err = server.process().err();
  if (test.warning == nullptr) {
    EXPECT_EQ(err.find("warning:"), std::string::npos) << err;
  } else {
    EXPECT_NE(err.find(std::string("warning: ") + path + test.warning), std::string::npos) << err;
  }
}

void sourceFileOf(const std::string& path, mode_t mode) {
  writeFile(path, "pattern\n");
  chmod(path.c_str(), mode);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SourceFile,
    testing::Values(
        SourceFileCase{"TheOwnersAlone", [](const std::string& p) { sourceFileOf(p, 0600); },
                       nullptr},
        SourceFileCase{"OthersMayRead", [](const std::string& p) { sourceFileOf(p, 0644); },
                       " may be read by others than its owner (mode 0644), so a password in it "
                       "is not secret: chmod 600 "},
        SourceFileCase{"OthersMayChange", [](const std::string& p) { sourceFileOf(p, 0660); },
                       " may be changed by others than its owner (mode 0660), who may then "
                       "choose what the server opens: chmod 600 "},
        // A pipe with no writer reads as empty: --source stands.
        SourceFileCase{"ANamedPipeWithNoWriter",
                       [](const std::string& p) { mkfifo(p.c_str(), 0600); }, nullptr}),
    [](const testing::TestParamInfo<SourceFileCase>& info) { return info.param.name; });

TEST(CommandLine, ASourceWithAPasswordIsWarnedOfAndNeverWritten) {
  ServerProcess server({"--source", "rtsp://admin:S3cretPw@127.0.0.1:9/cam?token=T0ken"},
                       ServerProcess::Status::kShown);
  ASSERT_NE(server.port(), 0) << server.process().err();
  ASSERT_TRUE(server.process().waitForErr(
      "warning: the source on the command line holds a password or key, and every user of this "
      "machine can read the command line (ps): put the source in a file that only you may read "
      "and give --source-file FILE instead",
      seconds(30)))
      << server.process().err();
  ASSERT_TRUE(server.process().waitForErr("source not available: rtsp://admin:***@", seconds(30)))
      << server.process().err();
  const std::string err = server.process().err();
  EXPECT_EQ(err.find("S3cretPw"), std::string::npos) << err;
  EXPECT_EQ(err.find("T0ken"), std::string::npos) << err;
}

}  // namespace
