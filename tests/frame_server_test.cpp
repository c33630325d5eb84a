// The frame server from the outside: what a viewer receives, how the
// connection ends, what the server logs, and how it exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/frames.h"
#include "support/process.h"
#include "support/server_process.h"

namespace {

// Runs the frame server as a separate process and judges it by its bytes, its log and its exit
// status. A typical test writes a source into a temporary file, starts a ServerProcess on it,
// connects as a viewer through view() or a plain socket, and compares what arrived with what was
// written. Log lines that follow a connection's end are waited for, since the server writes them
// in its own time. Failing starts use Process directly, because they must exit instead of listen.
// The tests share no running server, only the file writers, the pixel helpers and the case tables,
// and those that write files delete them at their end.
std::string writeClip(int width, int height, const cv::Scalar& colour, int frames);

using std::chrono::milliseconds;
using std::chrono::seconds;

// Returns the path of a new temporary file that holds exactly these bytes. The stream closes as
// the function returns, so a server started afterwards reads the complete file. The caller unlinks
// it.
std::string writeBytes(const Bytes& bytes, const std::string& suffix = ".bgr") {
  std::string path = temporaryFile("server", suffix);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path;
}

struct ConnectionCase {
  const char* name;
  std::vector<std::string> args;
  Bytes request;
  std::size_t bytes;  // how many the viewer gets
  Received::End end;
  const char* log;  // what the server's line for the connection says
  bool withTestAids = true;
};

// GoogleTest finds PrintTo by the argument's type and uses it in failure messages; without it the
// parameter would be shown as raw bytes.
void PrintTo(const ConnectionCase& test, std::ostream* out) {
  *out << test.name;
}

// Each case with a socket of the server's own, and with one from systemd.
class Connection : public testing::TestWithParam<std::tuple<ConnectionCase, bool>> {};

TEST_P(Connection, DeliversAndEndsAsTold) {
  const ConnectionCase& test = std::get<0>(GetParam());
  const bool fromSystemd = std::get<1>(GetParam());
  const std::string program = test.withTestAids ? serverWithTestAids() : std::string();
  std::unique_ptr<ServerProcess> server =
      fromSystemd
          ? ServerProcess::fromSystemd(test.args, program)
          : std::make_unique<ServerProcess>(test.args, ServerProcess::Status::kQuiet, program);
  ASSERT_NE(server->port(), 0) << server->process().err();
  const Received got = view(server->port(), test.request, seconds(3));
  EXPECT_EQ(got.bytes.size(), test.bytes);
  EXPECT_EQ(static_cast<int>(got.end), static_cast<int>(test.end));
  EXPECT_TRUE(server->process().waitForErr(test.log, seconds(30))) << server->process().err();
  if (fromSystemd) {
    EXPECT_NE(server->process().err().find("(a socket from systemd)"), std::string::npos)
        << server->process().err();
  }
}

// Lets the expected sizes read as sums of frames, such as 3 + F for a three-byte prefix and one
// frame. A frame is 960 x 540 pixels of 3 bytes, 1555200 bytes.
constexpr std::size_t F = kFrameBytes;

// Where the pixel in column x and row y starts within a frame.
constexpr std::size_t pixelOffset(int x, int y) {
  // Rows are 2880 bytes with no padding between them. Column 264 in row 8 starts at 8 * 2880 + 264
  // * 3 = 23832. Nothing is checked against the frame's bounds.
  return static_cast<std::size_t>(y) * kRowBytes + static_cast<std::size_t>(x) * 3;
}

const ConnectionCase kConnectionCases[] = {
    ConnectionCase{"WrongRequestIsClosedUnanswered",
                   {},
                   {0x41, 0x42},
                   0,
                   Received::End::kFin,
                   "wrong start request (41 42, expected 31 00)",
                   false},
    ConnectionCase{"MissingRequestTimesOut",
                   {"--request-timeout", "200"},
                   {},
                   0,
                   Received::End::kFin,
                   "no start request within 200 ms",
                   false},
    ConnectionCase{
        "FramesThenClose",
        {"--frames", "2"},
        kStartRequest,
        2 * F,
        Received::End::kFin,
        "start request ok, 2 frames sent, 0 skipped, closed by the server after 2 frames"},
    ConnectionCase{
        "NoRequestAwaited",
        {"--no-request", "--frames", "1"},
        {},
        F,
        Received::End::kFin,
        "no start request awaited, 1 frame sent, 0 skipped, closed by the server after 1 frame"},
    ConnectionCase{"PiecesWithPauses",
                   {"--frames", "1", "--chunk", "100000", "--pause", "1"},
                   kStartRequest,
                   F,
                   Received::End::kFin,
                   "1 frame sent"},
    ConnectionCase{"CloseAfterBytes",
                   {"--close-after", "1000000"},
                   kStartRequest,
                   1000000,
                   Received::End::kFin,
                   "0 frames sent, 0 skipped, closed by the server after 1000000 bytes"},
    ConnectionCase{"ResetAfterBytes",
                   {"--reset-after", "777600", "--chunk", "2880"},
                   kStartRequest,
                   777600,
                   Received::End::kReset,
                   "reset by the server after 777600 bytes"},
    ConnectionCase{"PrefixCounts",
                   {"--prefix", "3", "--frames", "1"},
                   kStartRequest,
                   3 + F,
                   Received::End::kFin,
                   "1 frame sent"},
    ConnectionCase{"StallKeepsTheConnectionOpen",
                   {"--stall-after", "5000"},
                   kStartRequest,
                   5000,
                   Received::End::kStillOpen,
                   "stalled after 5000 bytes until the client left"}};

// Combine pairs each of the nine cases with false and true, which makes 18 tests.
INSTANTIATE_TEST_SUITE_P(Cases, Connection,
                         testing::Combine(testing::ValuesIn(kConnectionCases), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<ConnectionCase, bool>>& info) {
                           // The suffix keeps the two runs of a case apart; GoogleTest refuses two
                           // tests of one name in a suite.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_SocketFromSystemd" : "");
                         });

TEST(FrameServer, PrefixIsFFBytesBeforeTheFirstFrame) {
  const std::string path = writeBytes(noiseFrame(5, 0));
  ServerProcess server({"--source", "raw:" + path, "--prefix", "2"}, ServerProcess::Status::kQuiet,
                       serverWithTestAids());
  const Received got = view(server.port());
  ASSERT_EQ(got.bytes.size(), 2 + F);
  EXPECT_EQ(got.bytes[0], 0xFF);
  EXPECT_EQ(got.bytes[1], 0xFF);
  EXPECT_TRUE(std::equal(got.bytes.begin() + 2, got.bytes.end(), noiseFrame(5, 0).begin()));
  unlink(path.c_str());
}

// One client breaks off in the middle of the stream, then another must get a whole frame from the
// same process.
TEST(FrameServer, ServesTheNextClientAfterOneLeaves) {
  ServerProcess server({"--fps", "0"});
  const int first = connectTo(server.port());
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
  // the whole test program.
  send(first, kStartRequest.data(), 2, MSG_NOSIGNAL);
  Bytes some(1000);
  // Reading a little first proves that the stream had begun, so the close that follows hits a
  // server in the middle of sending.
  ASSERT_GT(recv(first, some.data(), some.size(), MSG_WAITALL), 0);
  close(first);  // with bytes unread: a reset
  // Waiting for this line puts the second client clearly after the first one's end, so the two do
  // not overlap.
  EXPECT_TRUE(server.process().waitForErr("the client reset the connection", seconds(30)))
      << server.process().err();
  const int second = connectTo(server.port());
  send(second, kStartRequest.data(), 2, MSG_NOSIGNAL);
  Bytes frame(F);
  // MSG_WAITALL keeps recv waiting until the buffer is full, so a smaller result means that the
  // stream ended or failed early.
  EXPECT_EQ(recv(second, frame.data(), frame.size(), MSG_WAITALL), static_cast<ssize_t>(F));
  close(second);
  EXPECT_TRUE(server.process().running());
}

// What misbehaving clients do, each with its share of them.
struct Misbehaviour {
  // A weight, not a percentage: an entry is drawn with the chance of its share over the sum of
  // them all.
  int share;
  // Carried out by runClientScript, which gives an empty string when the script went as written.
  const char* script;
};
// The shares add up to 101. The last entry has a share of 1 because each such client costs the
// full request timeout: about ten of a thousand clients, at 100 ms each, add roughly a second.
const Misbehaviour kMisbehaviours[] = {
    {20, "request; take 1..3f"},          // takes a part of the stream, leaves bytes unread
    {20, "send ?? 01; await-end empty"},  // a wrong request, then waits to be shown the door
    {20, "send 31"},                      // half a request
    {20, ""},                             // nothing at all
    {20, "request; take 1..1f; abort"},   // aborts part-way through a frame
    {1, "await-end fin"},                 // says nothing and stays until the server gives up
};

// Sends a thousand clients one after another and looks for what they leave behind in the server:
// open descriptors, grown memory, or a connection that never got its log line. After each hundred,
// a well-behaved client must still receive a whole frame.
TEST(FrameServer, SurvivesAThousandMisbehavingClients) {
  const std::uint64_t seed = randomSeed();
  // Adds the seed to each failure message, so that a failing run can be repeated.
  SCOPED_TRACE(seedNote(seed));
  std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
  int shares = 0;
  // Summed here, so that a new entry in the table needs no other change.
  for (const Misbehaviour& each : kMisbehaviours) {
    shares += each.share;
  }
  // The short request timeout keeps the silent clients from holding up the run.
  ServerProcess server({"--fps", "0", "--request-timeout", "100"});
  const pid_t pid = server.process().pid();
  std::size_t descriptors = 0;
  double rss = 0;
  Bytes buffer(F);
  for (int i = 0; i < 1000; ++i) {
    // Gives 0 to 100 with the present shares. The walk below takes off one share after another: 45
    // becomes 25, then 5, which is under 20 and picks the third entry. As the draw is less than
    // the sum, the walk stops before the table's end.
    int pick = static_cast<int>(random() % static_cast<unsigned>(shares));
    const Misbehaviour* chosen = kMisbehaviours;
    while (pick >= chosen->share) {
      pick -= chosen->share;
      ++chosen;
    }
    // The script draws from the same generator as the choice of client, so one seed settles both.
    EXPECT_EQ(runClientScript(connectTo(server.port()), chosen->script, random), "")
        << "client " << i;
    // True for i = 99, 199 and so on up to 999, so the last round ends with this check and the
    // final measurements follow a settled server.
    if (i % 100 == 99) {
      // The next client who behaves is served.
      const int good = connectTo(server.port());
      send(good, kStartRequest.data(), 2, MSG_NOSIGNAL);
      ASSERT_EQ(recv(good, buffer.data(), F, MSG_WAITALL), static_cast<ssize_t>(F))
          << "after " << i + 1 << " clients";
      close(good);
      // The server may still be busy with the last clients, whose descriptors would spoil the
      // count. One line is due for each client, the good ones included: 101 after the first
      // hundred, 202 after the second.
      ASSERT_TRUE(pollUntil(
          [&] {
            return connectionLines(server.process().err()) >=
                   static_cast<std::size_t>(i + 1 + (i + 1) / 100);
          },
          seconds(30)));
      // The baseline comes after the first hundred clients, not at the start, so what the server
      // sets up once while it warms up does not count as growth.
      if (i == 99) {
        descriptors = openDescriptors(pid);
        rss = residentMegabytes(pid);
      }
    }
  }
  ASSERT_TRUE(server.process().running());
  // An exact match is fair because both counts are taken after the lines of all connections so far
  // have come.
  EXPECT_EQ(openDescriptors(pid), descriptors);
  const double growth = residentMegabytes(pid) - rss;
  // Recorded in whole kilobytes in the test report, also in builds where the limit below is not
  // applied.
  RecordProperty("rss_growth_kb", static_cast<int>(growth * 1024));
#ifndef VC_SANITIZED  // the sanitizers' own bookkeeping grows as it goes
  EXPECT_LT(growth, 1.0);
#endif
}

TEST(FrameServer, PatternMovesAndCarriesTheFrameNumber) {
  ServerProcess server({"--frames", "3", "--fps", "0"}, ServerProcess::Status::kQuiet,
                       serverWithTestAids());
  const Received got = view(server.port());
  ASSERT_EQ(got.bytes.size(), 3 * F);
  for (std::size_t k = 0; k < 3; ++k) {
    const unsigned char* frame = got.bytes.data() + k * F;
    // Marker: 16 blocks of 16x16 pixels from the top left, bit 0 first, white for a one.
    for (int bit = 0; bit < 4; ++bit) {
      const unsigned char* block = frame + pixelOffset(bit * 16 + 8, 8);
      EXPECT_EQ(block[0], ((k >> bit) & 1U) != 0 ? 255 : 0) << "frame " << k << " bit " << bit;
    }
  }
  // The finder block follows the marker.
  const auto finder = got.bytes.begin() + static_cast<std::ptrdiff_t>(pixelOffset(264, 8));
  EXPECT_EQ(Bytes(finder, finder + 3), (Bytes{255, 0, 128}));
  // The band at the bottom moves.
  const std::size_t bottom = pixelOffset(0, 530);
  const auto band = got.bytes.begin() + static_cast<std::ptrdiff_t>(bottom);
  EXPECT_FALSE(std::equal(band, band + kRowBytes, band + static_cast<std::ptrdiff_t>(F)))
      << "the bars did not move between frames";
}

// The parameter is true for standard input and false for a file named with raw:.
class RawSource : public testing::TestWithParam<bool> {};

TEST_P(RawSource, PassesFramesThroughByteForByteThenCloses) {
  const bool fromStandardInput = GetParam();
  Bytes bytes = noiseBytes(9, 0, 2 * F + 1000);  // the tail is not a whole frame
  const std::string path = writeBytes(bytes);
  ServerProcess server({"--source", fromStandardInput ? "-" : "raw:" + path, "--fps", "0"},
                       ServerProcess::Status::kQuiet, {}, fromStandardInput ? path : "/dev/null");
  const Received got = view(server.port());
  EXPECT_EQ(got.end, Received::End::kFin);
  ASSERT_EQ(got.bytes.size(), 2 * F);
  EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), bytes.begin()));
  const auto status = server.process().waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_NE(server.process().err().find("ended 1000 bytes into a frame"), std::string::npos)
      << server.process().err();
  unlink(path.c_str());
}

// A producer that failed (a pipe that ends at once) is a failure, never a success.
TEST(FrameServer, ASourceThatGaveNoFrameEndsWithStatusOne) {
  ServerProcess server({"--source", "-", "--fps", "0"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  const Received got = view(server.port());
  EXPECT_EQ(got.bytes.size(), 0U);
  EXPECT_EQ(got.end, Received::End::kFin);
  const auto status = server.process().waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(server.process().err().find("standard input ended before its first whole frame"),
            std::string::npos)
      << server.process().err();
}

// A pipe of raw frames that sends nothing: its writer not there yet, there
// but silent, or standard input that stays open. The server listens all the
// same, and a stop ends it at once, with a viewer waiting for a frame.
struct SilentPipe {
  const char* name;
  bool hasWriter;
  bool asStandardInput;
};

void PrintTo(const SilentPipe& pipe, std::ostream* out) {
  *out << pipe.name;
}

class SilentPipeTest : public testing::TestWithParam<SilentPipe> {};

TEST_P(SilentPipeTest, HoldsNeitherTheStartNorTheStop) {
  const SilentPipe pipe = GetParam();
  const std::string path = temporaryFile("silent", ".pipe");
  unlink(path.c_str());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  // O_RDWR: a writer that never writes, and an open that does not wait for a reader.
  const int writer = pipe.hasWriter ? open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
  ServerProcess server({"--source", pipe.asStandardInput ? "-" : "raw:" + path},
                       ServerProcess::Status::kQuiet, {},
                       pipe.asStandardInput ? path : "/dev/null");
  ASSERT_NE(server.port(), 0) << server.process().err();
  const int viewer = connectTo(server.port());
  ASSERT_GE(viewer, 0);
  ASSERT_EQ(send(viewer, "\x31\x00", 2, MSG_NOSIGNAL), 2);
  ASSERT_TRUE(server.process().waitForErr("streaming", seconds(30))) << server.process().err();
  server.process().signal(SIGTERM);
  const auto status = server.process().waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value()) << "the stop did not end the server: " << server.process().err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_NE(server.process().err().find("SIGTERM: stopping;"), std::string::npos)
      << server.process().err();
  close(viewer);
  if (writer >= 0) {
    close(writer);
  }
  unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Pipes, SilentPipeTest,
                         testing::Values(SilentPipe{"NoWriterYet", false, false},
                                         SilentPipe{"SilentWriter", true, false},
                                         SilentPipe{"SilentStandardInput", true, true}),
                         [](const testing::TestParamInfo<SilentPipe>& info) {
                           return info.param.name;
                         });

// The writer of a pipe may come after the server's start: its frames are
// served as they come, byte for byte.
TEST(FrameServer, APipesWriterThatComesAfterTheStartIsServed) {
  const std::string path = temporaryFile("late", ".pipe");
  unlink(path.c_str());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  ServerProcess server({"--source", "raw:" + path, "--fps", "0"});
  ASSERT_NE(server.port(), 0) << server.process().err();
  const Bytes bytes = noiseBytes(7, 0, 2 * F);
  std::thread writer([&] {
    std::ofstream out(path, std::ios::binary);  // waits for the server, the reader
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  });
  const Received got = view(server.port());
  writer.join();
  ASSERT_EQ(got.bytes.size(), 2 * F) << server.process().err();
  EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), bytes.begin()));
  unlink(path.c_str());
}

TEST(FrameServer, LoopStartsAFiniteSourceAgain) {
  const Bytes bytes = noiseBytes(4, 0, 2 * F);
  const std::string raw = writeBytes(bytes);
  const std::string clip = writeClip(640, 480, cv::Scalar(30, 40, 200), 2);
  for (const std::string& source : {"raw:" + raw, clip}) {
    ServerProcess server({"--source", source, "--loop", "--frames", "5", "--fps", "0"},
                         ServerProcess::Status::kQuiet, serverWithTestAids());
    const Received got = view(server.port());
    ASSERT_EQ(got.bytes.size(), 5 * F) << source;
    if (source == "raw:" + raw) {
      for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_TRUE(std::equal(got.bytes.begin() + k * F, got.bytes.begin() + (k + 1) * F,
                               bytes.begin() + (k % 2) * F))
            << "frame " << k;
      }
    }
  }
  unlink(raw.c_str());
  unlink(clip.c_str());
}

INSTANTIATE_TEST_SUITE_P(FileOrStandardInput, RawSource, testing::Bool(),
                         [](const auto& info) { return info.param ? "StandardInput" : "File"; });

// A solid-colour MJPG clip written with the image library.
std::string writeClip(int width, int height, const cv::Scalar& colour, int frames) {
  std::string path = temporaryFile("clip", ".avi");
  // MJPG in an AVI file changes colours slightly, which is why the tests on clips compare with
  // near() and not for equality.
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25,
                         cv::Size(width, height));
  EXPECT_TRUE(writer.isOpened());
  const cv::Mat picture(height, width, CV_8UC3, colour);
  for (int i = 0; i < frames; ++i) {
    writer.write(picture);
  }
  // The writer is destroyed on return, which finishes the file, so the caller gets the path of a
  // complete clip.
  return path;
}

// Allows 12 steps either way in each channel for the loss in coding: an expected 30 accepts 18 to
// 42. The bytes are widened to int before the subtraction, so a darker pixel gives a negative
// difference and not a wrapped one.
bool near(const unsigned char* pixel, int b, int g, int r) {
  return std::abs(pixel[0] - b) <= 12 && std::abs(pixel[1] - g) <= 12 &&
         std::abs(pixel[2] - r) <= 12;
}

// Points into the given bytes and is valid only as long as they are. With several frames it reads
// the first; callers check the size beforehand.
const unsigned char* pixelAt(const Bytes& frame, int x, int y) {
  return &frame[pixelOffset(x, y)];
}

TEST(VideoSource, SmallerClipIsLetterboxed) {
  const std::string clip = writeClip(640, 480, cv::Scalar(30, 40, 200), 5);
  ServerProcess server({"--source", clip, "--fps", "0", "--frames", "1"},
                       ServerProcess::Status::kQuiet, serverWithTestAids());
  const Received got = view(server.port());
  ASSERT_EQ(got.bytes.size(), F) << server.process().err();
  // 640x480 fills the height at 720x540: black bars of 120 columns left and right.
  for (int y : {0, 270, 539}) {
    EXPECT_TRUE(near(pixelAt(got.bytes, 480, y), 30, 40, 200)) << "row " << y;
    EXPECT_TRUE(near(pixelAt(got.bytes, 125, y), 30, 40, 200)) << "row " << y;
    for (int x : {0, 119, 840, 959}) {
      EXPECT_TRUE(near(pixelAt(got.bytes, x, y), 0, 0, 0)) << "column " << x << " row " << y;
    }
  }
  unlink(clip.c_str());
}

TEST(VideoSource, StretchFillsTheFrame) {
  const std::string clip = writeClip(640, 480, cv::Scalar(200, 40, 30), 2);
  ServerProcess server({"--source", clip, "--fit", "stretch", "--fps", "0", "--frames", "1"},
                       ServerProcess::Status::kQuiet, serverWithTestAids());
  const Received got = view(server.port());
  ASSERT_EQ(got.bytes.size(), F);
  EXPECT_TRUE(near(pixelAt(got.bytes, 0, 270), 200, 40, 30));
  EXPECT_TRUE(near(pixelAt(got.bytes, 959, 539), 200, 40, 30));
  unlink(clip.c_str());
}

// Without --frames or --loop, the clip's own end closes the connection after its three frames, and
// the server then exits with 0.
TEST(VideoSource, FullSizeClipComesThroughUnscaledAndTheServerEnds) {
  const std::string clip = writeClip(960, 540, cv::Scalar(20, 180, 90), 3);
  ServerProcess server({"--source", clip, "--fps", "0"});
  const Received got = view(server.port());
  ASSERT_EQ(got.bytes.size(), 3 * F);
  EXPECT_EQ(got.end, Received::End::kFin);
  for (int y : {0, 539}) {
    for (int x : {0, 959}) {
      EXPECT_TRUE(near(pixelAt(got.bytes, x, y), 20, 180, 90)) << x << "," << y;
    }
  }
  const auto status = server.process().waitForExit(seconds(30));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  unlink(clip.c_str());
}

// PNG is lossless, so exact values can be expected. Grey 77 must come out as 77 in all three
// channels, and the fourth channel's value 4 must vanish: if it stayed, the frame would be too
// long. A still image without --loop is one frame.
TEST(VideoSource, GreyAndFourChannelImagesBecomeBgr) {
  const std::string grey = temporaryFile("image", ".png");
  cv::imwrite(grey, cv::Mat(540, 960, CV_8UC1, cv::Scalar(77)));
  const std::string bgra = temporaryFile("image", ".png");
  cv::imwrite(bgra, cv::Mat(540, 960, CV_8UC4, cv::Scalar(1, 2, 3, 4)));
  for (const auto& [path, b, g, r] : {std::tuple{grey, 77, 77, 77}, std::tuple{bgra, 1, 2, 3}}) {
    ServerProcess server({"--source", path, "--fps", "0"});
    const Received got = view(server.port());
    ASSERT_EQ(got.bytes.size(), F) << path;
    EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.begin() + 3,
                           Bytes{static_cast<unsigned char>(b), static_cast<unsigned char>(g),
                                 static_cast<unsigned char>(r)}
                               .begin()))
        << path;
    unlink(path.c_str());
  }
}

// The image and capture libraries bring some two hundred shared libraries
// with them, whose loading is most of a server's start: a server loads each
// only for a source that needs it, so that one started on demand for a
// stream, a file or the pattern is quick to its first picture.
TEST(VideoSource, TheImageAndCaptureLibrariesAreLoadedOnlyForTheSourcesThatNeedThem) {
  const std::string image = temporaryFile("image", ".png");
  cv::imwrite(image, cv::Mat(540, 960, CV_8UC3, cv::Scalar(1, 2, 3)));
  struct Case {
    std::string source;
    const char* said;  // once this is said, the source has been opened
    bool images;       // the image library (which the capture library uses too)
    bool cameras;      // the capture library
  };
  for (const Case& test :
       {Case{"pattern", "listening on", false, false}, Case{image, "listening on", true, false},
        Case{"camera:/dev/null", "it is not a video device", true, true}}) {
    ServerProcess server({"--source", test.source});
    ASSERT_TRUE(server.process().waitForErr(test.said, seconds(30))) << server.process().err();
    const std::string maps = readFile("/proc/" + std::to_string(server.process().pid()) + "/maps");
    EXPECT_EQ(maps.find("libopencv_imgcodecs") != std::string::npos, test.images) << test.source;
    EXPECT_EQ(maps.find("libopencv_videoio") != std::string::npos, test.cameras) << test.source;
  }
  unlink(image.c_str());
}

struct BadStart {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* message;
  const char* absent = nullptr;  // what the error must not say
  bool withTestAids = false;
};

void PrintTo(const BadStart& test, std::ostream* out) {
  *out << test.name;
}

class BadStartTest : public testing::TestWithParam<BadStart> {};

TEST_P(BadStartTest, SaysWhatIsWrongAndExits) {
  const BadStart& test = GetParam();
  Process server(
      test.withTestAids ? serverWithTestAids() : binaryPath("tools/frame-server/frame-server"),
      test.args);
  const auto status = server.waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), test.status);
  EXPECT_NE(server.err().find(test.message), std::string::npos) << server.err();
  if (test.absent != nullptr) {
    EXPECT_EQ(server.err().find(test.absent), std::string::npos) << server.err();
  }
  EXPECT_EQ(server.err().find("listening"), std::string::npos) << "it listened first";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadStartTest,
    testing::Values(
        BadStart{"UnknownOption", {"--bogus"}, 2, "unknown option '--bogus'"},
        BadStart{"MissingValue", {"--port"}, 2, "option --port needs a value"},
        BadStart{"PortOutOfRange", {"--port", "70000"}, 2, "bad value '70000' for --port"},
        BadStart{"NegativeRate", {"--fps", "-1"}, 2, "bad value '-1' for --fps"},
        BadStart{"ZeroChunk", {"--chunk", "0"}, 2, "bad value '0' for --chunk", nullptr, true},
        BadStart{"UnknownFit", {"--fit", "squash"}, 2, "bad value 'squash' for --fit"},
        BadStart{"BadBindAddress", {"--bind", "nowhere"}, 2, "bad value 'nowhere' for --bind"},
        // The kinds of source are named only for a word that is no path.
        BadStart{"MissingFile",
                 {"--source", "/nonexistent/clip.mp4"},
                 1,
                 "cannot open '/nonexistent/clip.mp4': No such file or directory\n",
                 "a source is pattern"},
        BadStart{"AWordThatIsNoSource",
                 {"--source", "patern"},
                 1,
                 "cannot open 'patern': No such file or directory (a source is pattern, raw:PATH"},
        BadStart{"MissingRawFile",
                 {"--source", "raw:/nonexistent.bgr"},
                 1,
                 "cannot open raw:/nonexistent.bgr"},
        BadStart{
            "UndecodableFile", {"--source", "/etc/hostname"}, 1, "cannot decode '/etc/hostname'"},
        BadStart{"MalformedCamera", {"--source", "camera:x"}, 2, "malformed source 'camera:x'"},
        BadStart{"MissingCamera", {"--source", "camera:97"}, 1, "cannot open camera:97"},
        BadStart{
            "LoopOnStandardInput", {"--source", "-", "--loop"}, 2, "--loop does not go with it"},
        BadStart{"RawWithNoPath", {"--source", "raw:"}, 2, "--source raw: needs a path"},
        BadStart{"LiveWithLoop",
                 {"--source", "-", "--live", "--loop"},
                 2,
                 "--loop does not go with --live"},
        BadStart{
            "AFileWithLive", {"--source", "/etc/hostname", "--live"}, 2, "--live is for raw input"},
        BadStart{"UnknownScheme", {"--source", "bogus://host/x"}, 2, "unknown scheme 'bogus'"},
        BadStart{"AddressNotHere",
                 {"--bind", "192.0.2.1", "--port", "0"},
                 1,
                 "cannot listen on 192.0.2.1:0"}),
    [](const testing::TestParamInfo<BadStart>& info) { return info.param.name; });

// Options that change nothing together are taken, and the start says so in a
// warning; where they make sense together, or as the service passes them,
// nothing is said.
struct Together {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> environment;
  const char* warning;  // nullptr: no warning at all
};

void PrintTo(const Together& test, std::ostream* out) {
  *out << test.name;
}

class TogetherTest : public testing::TestWithParam<Together> {};

TEST_P(TogetherTest, WarnsWhereTheyChangeNothing) {
  std::vector<std::string> args = GetParam().args;
  args.insert(args.end(), {"--port", "0", "--status-every", "0.1"});
  Process server(binaryPath("tools/frame-server/frame-server"), args, GetParam().environment);
  // The status comes after everything that the start says.
  ASSERT_TRUE(server.waitForErr(" viewers", seconds(30))) << server.err();
  EXPECT_TRUE(server.running()) << server.err();
  const std::string err = server.err();
  if (GetParam().warning != nullptr) {
    EXPECT_NE(err.find(std::string("\nframe-server: warning: ") + GetParam().warning + "\n"),
              std::string::npos)
        << err;
  } else {
    EXPECT_EQ(err.find("warning"), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TogetherTest,
    testing::Values(
        Together{"NoRequestWithARequestTimeout",
                 {"--no-request", "--request-timeout", "100"},
                 {},
                 "--request-timeout 100 changes nothing with --no-request, which streams without "
                 "waiting for a start request"},
        Together{"NoRequestAlone", {"--no-request"}, {}, nullptr},
        Together{"MorePerHostThanViewers",
                 {"--max-viewers", "4", "--max-per-host", "9"},
                 {},
                 "--max-per-host 9 is more than --max-viewers 4, so one host may take all 4 slots"},
        Together{
            "AsManyPerHostAsViewers", {"--max-viewers", "4", "--max-per-host", "4"}, {}, nullptr},
        Together{"LoopWithALiveUrl",
                 {"--source", "udp://127.0.0.1:9", "--loop"},
                 {},
                 "--loop changes nothing for a live source (a URL or a camera), which is opened "
                 "again whenever it ends"},
        // The service's settings give --loop whatever the source.
        Together{"LoopWithALiveUrlAsTheService",
                 {"--source", "udp://127.0.0.1:9", "--loop"},
                 {"NOTIFY_SOCKET=/nonexistent/notify"},
                 nullptr},
        // Not "chmod 600 /dev/null": a device is no file to keep a password in.
        Together{"SourceFileThatIsADevice", {"--source-file", "/dev/null"}, {}, nullptr}),
    [](const testing::TestParamInfo<Together>& info) { return info.param.name; });

// A bad command line gets one line, which names the fault and --help, and
// status 2; --help gets the whole text: here the test build's, with its aids.
TEST(FrameServer, ABadOptionGetsOneLineAndHelpGetsTheUsage) {
  Process bad(serverWithTestAids(), {"--frames", "x"});
  const auto failed = bad.waitForExit(seconds(30));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(WEXITSTATUS(*failed), 2);
  EXPECT_EQ(bad.err(),
            "frame-server: bad value 'x' for --frames: a whole number from 0 to "
            "4611686018427387903 is needed (see frame-server --help)\n");
  Process help(serverWithTestAids(), {"--help"});
  const auto status = help.waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_NE(help.out().find("Usage: frame-server"), std::string::npos);
  EXPECT_NE(help.out().find("--stall-after BYTES"), std::string::npos);
}

// The server that sites install neither names the test aids nor takes them.
TEST(FrameServer, TheInstalledServerHasNoTestAids) {
  Process help(binaryPath("tools/frame-server/frame-server"), {"--help"});
  const auto status = help.waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_NE(help.out().find("Usage: frame-server"), std::string::npos);
  for (const std::string aid :
       {"frames", "chunk", "pause", "prefix", "close-after", "reset-after", "stall-after"}) {
    EXPECT_EQ(help.out().find("--" + aid), std::string::npos) << aid;
    Process given(binaryPath("tools/frame-server/frame-server"), {"--" + aid, "1"});
    const auto refused = given.waitForExit(seconds(30));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(WEXITSTATUS(*refused), 2);
    EXPECT_EQ(given.err(),
              "frame-server: unknown option '--" + aid + "' (see frame-server --help)\n");
  }
}

// Off a terminal (a journal) the status comes once a minute unless
// --status-every says otherwise; connection lines come as they happen.
TEST(FrameServer, ReportsProgressAtItsPaceUnlessQuiet) {
  for (const bool everySecond : {false, true}) {
    std::vector<std::string> args{"--fps", "30"};
    if (everySecond) {
      args.insert(args.end(), {"--status-every", "1"});
    }
    ServerProcess running(args, ServerProcess::Status::kShown);
    Process& server = running.process();
    ASSERT_NE(running.port(), 0) << server.err();
    const int fd = connectTo(running.port());
    send(fd, kStartRequest.data(), 2, MSG_NOSIGNAL);
    Bytes frame(F);
    std::size_t bytes = 0;
    // Two seconds of frames, or the status lines, whichever the case waits for.
    const bool reported = pollUntil(
        [&] {
          const ssize_t got = recv(fd, frame.data(), frame.size(), MSG_DONTWAIT);
          bytes += got > 0 ? static_cast<std::size_t>(got) : 0;
          return everySecond ? server.err().find(" skipped\n") != std::string::npos
                             : bytes >= 60 * F;
        },
        seconds(30));
    ASSERT_TRUE(reported) << server.err();
    if (everySecond) {
      EXPECT_NE(server.err().find("frame-server: 1 viewer; 127.0.0.1:"), std::string::npos)
          << server.err();
      EXPECT_NE(server.err().find(" frames/s, "), std::string::npos) << server.err();
      EXPECT_NE(server.err().find(" MB/s, "), std::string::npos) << server.err();
    } else {
      EXPECT_EQ(server.err().find(" viewer; "), std::string::npos)
          << "a status within two seconds by default:\n"
          << server.err();
    }
    close(fd);
  }
}

TEST(FrameServer, PortInUseSaysSoAndExits1) {
  ServerProcess first(std::vector<std::string>{});
  // Takes the port that the first server reports, so the clash is certain and no fixed port has to
  // be free on the machine.
  Process second(binaryPath("tools/frame-server/frame-server"),
                 {"--port", std::to_string(first.port())});
  const auto status = second.waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(second.err().find("Address already in use (another frame server, or another program, "
                              "listens there: stop it, or give another --port)"),
            std::string::npos)
      << second.err();
}

// With --wait-for-source, as the service runs it, a source that is not there
// at the start is waited for: the server listens, says so once, and serves
// it when it comes.
struct LateSource {
  // More than a label: the test adds raw: to the source when the name is RawFile, so renaming that
  // case changes what it tests.
  const char* name;
  std::string source;  // where it will be
  // Brings the source into being at the given path; null for a source that never comes.
  std::function<void(const std::string&)> make;
  const char* waiting;  // the line while it is missing
};

void PrintTo(const LateSource& test, std::ostream* out) {
  *out << test.name;
}

class LateSourceTest : public testing::TestWithParam<LateSource> {};

TEST_P(LateSourceTest, IsWaitedForAndServedWhenItComes) {
  const LateSource& test = GetParam();
  const std::string folder = temporaryFolder("late");
  const std::string path = folder + "/" + test.source;
  const std::string source = test.make ? path : test.source;
  ServerProcess server({"--source", (std::string(test.name) == "RawFile" ? "raw:" : "") + source,
                        "--wait-for-source", "--loop", "--frames", "2", "--status-every", "1"},
                       ServerProcess::Status::kShown, serverWithTestAids());
  ASSERT_NE(server.port(), 0) << server.process().err();
  ASSERT_TRUE(server.process().waitForErr(test.waiting, seconds(30))) << server.process().err();
  if (!test.make) {
    // Nothing comes: the server goes on waiting, trying again each second in
    // its first minutes, as its status says.
    ASSERT_TRUE(server.process().waitForErr("source not available for 5 s", seconds(30)))
        << server.process().err();
    EXPECT_LE(longestRetryWait(server.process().err()), 1) << server.process().err();
    EXPECT_TRUE(server.process().running());
  } else {
    test.make(path);
    ASSERT_TRUE(server.process().waitForErr("source ready after ", seconds(30)))
        << server.process().err();
    const Received got = view(server.port());
    EXPECT_EQ(got.bytes.size(), 2 * F) << server.process().err();
  }
  EXPECT_EQ(server.process().err().find("still not available"), std::string::npos)
      << "a line for each try:\n"
      << server.process().err();
  std::remove(path.c_str());
  rmdir(folder.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LateSourceTest,
    testing::Values(LateSource{"Image", "still.png",
                               [](const std::string& path) {
                                 // Written beside its final name and then renamed, so the server,
                                 // which keeps trying, cannot open a half-written image. The added
                                 // .png is needed because imwrite chooses the format by the
                                 // ending.
                                 cv::imwrite(path + ".png",
                                             cv::Mat(540, 960, CV_8UC3, cv::Scalar(1, 2, 3)));
                                 std::rename((path + ".png").c_str(), path.c_str());
                               },
                               "source not available: cannot open '"},
                    LateSource{"RawFile", "frames.bgr",
                               [](const std::string& path) {
                                 // Made complete under a temporary name first, for the same
                                 // reason; rename moves it in one step, within one file system
                                 // only.
                                 const std::string written = writeBytes(noiseFrame(3, 0));
                                 std::rename(written.c_str(), path.c_str());
                               },
                               "source not available: cannot open raw:"},
                    LateSource{"Camera", "camera:97", nullptr,
                               "source not available: no capture device /dev/video97"}),
    [](const testing::TestParamInfo<LateSource>& info) { return info.param.name; });

// A live source that cannot be opened is tried again, and its line gives the
// library's own reason: for a stream whose host does not resolve, FFmpeg's,
// which names the host, where its result code says only "Input/output
// error"; for a device that is no camera, what it is not.
struct Unopened {
  const char* name;
  std::string source;
  const char* reason;  // a part of it
};

void PrintTo(const Unopened& test, std::ostream* out) {
  *out << test.name;
}

class UnopenedTest : public testing::TestWithParam<Unopened> {};

TEST_P(UnopenedTest, SaysWhyInItsLine) {
  ServerProcess server({"--source", GetParam().source}, ServerProcess::Status::kShown);
  ASSERT_NE(server.port(), 0) << server.process().err();
  const std::string lead = "source not available: ";
  const std::string next = "; trying again in ";
  ASSERT_TRUE(server.process().waitForErr(lead, seconds(60))) << server.process().err();
  ASSERT_TRUE(server.process().waitForErr(next, seconds(30))) << server.process().err();
  const std::string err = server.process().err();
  const std::size_t from = err.find(lead) + lead.size();
  const std::string line = err.substr(from, err.find(next, from) - from);
  EXPECT_NE(line.find(GetParam().reason), std::string::npos) << line;
  EXPECT_EQ(line.find("Input/output error"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, UnopenedTest,
    testing::Values(
        Unopened{"RtspHostThatDoesNotResolve", "rtsp://camera.invalid/stream1", "camera.invalid"},
        Unopened{"UdpHostThatDoesNotResolve", "udp://camera.invalid:5000", "camera.invalid"},
        Unopened{"DeviceThatIsNoCamera", "camera:/dev/null",
                 "the capture device /dev/null could not be opened: it is not a video device"}),
    [](const testing::TestParamInfo<Unopened>& info) { return info.param.name; });

// Where a service manager hears a program's notes (NOTIFY_SOCKET): a datagram
// socket at path, and what it has heard so far, each note followed by "--".
class NoteSocket {
 public:
  explicit NoteSocket(const std::string& path) : path_(path) {
    std::remove(path.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() < sizeof address.sun_path) {
      std::copy(path.begin(), path.end(), address.sun_path);
      bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
  }
  ~NoteSocket() {
    close(fd_);
    std::remove(path_.c_str());
  }
  NoteSocket(const NoteSocket&) = delete;
  NoteSocket& operator=(const NoteSocket&) = delete;

  bool bound() const { return bound_; }
  // The notes so far, with those that have come since the last call.
  const std::string& heard() {
    char note[4096];
    for (;;) {
      const ssize_t got = recv(fd_, note, sizeof note, MSG_DONTWAIT);
      if (got <= 0) {
        return heard_;
      }
      heard_.append(note, static_cast<std::size_t>(got)).append("\n--\n");
    }
  }

 private:
  const std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::string heard_;
};

// The status line comes with no viewer too, and a service manager (systemd's
// NOTIFY_SOCKET) hears when the server listens, the same status, signs of
// life for its watchdog, and the stop.
TEST(FrameServer, SaysWhereItStandsToTheLogAndTheServiceManager) {
  const std::string socketPath = temporaryFile("notify", ".socket");
  NoteSocket manager(socketPath);
  ASSERT_TRUE(manager.bound()) << socketPath;
  const auto hears = [&](const std::string& note) {
    return pollUntil([&] { return manager.heard().find(note) != std::string::npos; }, seconds(30));
  };
  Process server(binaryPath("tools/frame-server/frame-server"),
                 {"--port", "0", "--status-every", "2"},
                 {"NOTIFY_SOCKET=" + socketPath, "WATCHDOG_USEC=2000000"});
  ASSERT_TRUE(hears("READY=1")) << server.err();
  // Ready once it listens: the port takes connections from then on.
  const int port = listeningPort(server);
  ASSERT_NE(port, 0) << server.err();
  EXPECT_NE(manager.heard().find("STATUS=0 viewers"), std::string::npos) << manager.heard();
  EXPECT_TRUE(hears("STATUS=0 viewers; source pattern, 30 frames/s")) << manager.heard();
  ASSERT_TRUE(server.waitForErr("frame-server: 0 viewers\n", seconds(30))) << server.err();

  const int viewer = connectTo(port);
  send(viewer, kStartRequest.data(), 2, MSG_NOSIGNAL);
  Bytes frame(F);
  EXPECT_TRUE(pollUntil(
      [&] {
        recv(viewer, frame.data(), frame.size(), MSG_DONTWAIT);
        return manager.heard().find("WATCHDOG=1\nSTATUS=1 viewer; source pattern") !=
               std::string::npos;
      },
      seconds(30)))
      << manager.heard();
  server.signal(SIGTERM);
  ASSERT_TRUE(server.waitForExit(seconds(30)).has_value());
  EXPECT_NE(manager.heard().find("STOPPING=1\nSTATUS=SIGTERM: stopping"), std::string::npos)
      << manager.heard();
  close(viewer);
}

// --idle-exit: a server that nobody watches exits 0, as on a desktop whose
// socket starts it again; a viewer that stays past the limit keeps it.
TEST(FrameServer, IdleExitEndsAServerThatNobodyWatches) {
  ServerProcess server({"--idle-exit", "1", "--fps", "30"}, ServerProcess::Status::kShown);
  ASSERT_NE(server.port(), 0) << server.process().err();
  const int viewer = connectTo(server.port());
  send(viewer, kStartRequest.data(), 2, MSG_NOSIGNAL);
  // Three seconds of frames: three times the limit, with a viewer there.
  Bytes frame(F);
  std::size_t bytes = 0;
  ASSERT_TRUE(pollUntil(
      [&] {
        const ssize_t got = recv(viewer, frame.data(), frame.size(), MSG_DONTWAIT);
        bytes += got > 0 ? static_cast<std::size_t>(got) : 0;
        return bytes >= 90 * F || !server.process().running();
      },
      seconds(60)));
  EXPECT_TRUE(server.process().running()) << server.process().err();
  close(viewer);
  const auto status = server.process().waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value()) << server.process().err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_NE(server.process().err().find("no viewer for 1 s: exiting (--idle-exit)"),
            std::string::npos)
      << server.process().err();
}

}  // namespace
