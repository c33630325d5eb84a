// The frame server's decoder in this process, a piece at a time: the joining
// of a live stream's parts of a picture, the watch over its keyframes and
// damage, FFmpeg's side of a file, against small files that ffmpeg makes for
// the test, and the stage that scales a live source's pictures on a thread of
// its own.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <opencv2/core.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "feed.h"
#include "live/fit_stage.h"
#include "sources/ffmpeg_stream.h"
#include "sources/keyframe_watch.h"
#include "sources/media_decoder.h"
#include "sources/packet_assembly.h"
#include "stop.h"
#include "support/live_sender.h"
#include "support/process.h"

namespace {

using std::chrono::seconds;

// --- Joining the parts of a picture.

constexpr std::int64_t kNoTime = AV_NOPTS_VALUE;

// One packet as the demuxer would give it. assemble() turns key and corrupt into the packet's
// flags; corrupt has a default so that a case names it only where damage matters.
struct Part {
  std::int64_t pts;
  bool key;
  std::string bytes;
  bool corrupt = false;
};

// A picture handed on: its bytes, and after which part (by its index; the
// number of parts for the end) it came.
struct Whole {
  std::string bytes;
  std::int64_t pts;
  bool key;
  bool corrupt;
  std::size_t after;
  // Every field counts, after included: a picture with the right bytes that is handed on one part
  // too early or too late fails its case.
  bool operator==(const Whole& other) const {
    return bytes == other.bytes && pts == other.pts && key == other.key &&
           corrupt == other.corrupt && after == other.after;
  }
};

// GoogleTest finds this by the type's namespace and uses it in failure messages, so it must stay
// beside Whole.
void PrintTo(const Whole& whole, std::ostream* out) {
  *out << "{\"" << whole.bytes << "\" pts " << whole.pts << (whole.key ? " key" : "")
       << (whole.corrupt ? " corrupt" : "") << " after part " << whole.after << "}";
}

struct AssemblyCase {
  const char* name;
  bool joins;
  std::vector<Part> parts;
  // Whether the end of the stream is told after the last part. Without it, a picture still held at
  // the end is not handed on and must not stand in expected.
  bool finish;
  std::vector<Whole> expected;
};

void PrintTo(const AssemblyCase& test, std::ostream* out) {
  *out << test.name;
}

// Each part taken as the decoder takes them: every whole picture handed on
// before the next part is read.
std::vector<Whole> assemble(const AssemblyCase& test) {
  PacketAssembly assembly(test.joins);
  std::vector<Whole> out;
  // Drains the assembly until whole() gives null, as one part can make two pictures whole: in the
  // first joining case "p" at index 3 shows that the keyframe before it is complete, and both come
  // out after part 3.
  auto handOn = [&](std::size_t after) {
    while (AVPacket* packet = assembly.whole()) {
      out.push_back({std::string(reinterpret_cast<const char*>(packet->data),
                                 static_cast<std::size_t>(packet->size)),
                     packet->pts, (packet->flags & AV_PKT_FLAG_KEY) != 0,
                     (packet->flags & AV_PKT_FLAG_CORRUPT) != 0, after});
      // The bytes were copied into the string above, so the buffer can go now. next() must follow
      // before whole() is asked again, or the loop would not move on to the next picture.
      av_packet_unref(packet);
      assembly.next();
    }
  };
  // One packet serves for all the parts, which works only because take() moves its contents out
  // and leaves it blank.
  AVPacket* packet = av_packet_alloc();
  for (std::size_t i = 0; i < test.parts.size(); ++i) {
    const Part& part = test.parts[i];
    // This sets the packet's other fields to their defaults as well as giving it a buffer, so the
    // timestamp and flags have to be set after it.
    EXPECT_EQ(av_new_packet(packet, static_cast<int>(part.bytes.size())), 0);
    std::copy(part.bytes.begin(), part.bytes.end(), packet->data);
    packet->pts = part.pts;
    packet->flags = (part.key ? AV_PKT_FLAG_KEY : 0) | (part.corrupt ? AV_PKT_FLAG_CORRUPT : 0);
    EXPECT_TRUE(assembly.take(packet));
    // Null data shows that the assembly now owns the buffer. Were it still here, the next
    // av_new_packet would overwrite the only pointer to it.
    EXPECT_EQ(packet->data, nullptr) << "the part was not taken";
    handOn(i);
  }
  if (test.finish) {
    assembly.finish();
    // The end has no part of its own, so it is given the index after the last one: 2 for a case
    // with two parts.
    handOn(test.parts.size());
  }
  av_packet_free(&packet);
  return out;
}

class Assembly : public testing::TestWithParam<AssemblyCase> {};

TEST_P(Assembly, HandsOnWholePicturesInTheOrderTheyCame) {
  EXPECT_EQ(assemble(GetParam()), GetParam().expected);
}

// With joining on, the first keyframe is held until a part with another timestamp comes. If it
// came in several parts, later keyframes are held too: "e" and "f" share time 4 and go out as "ef"
// only when "g" comes at index 6. If it came in one, later ones pass at once: "c" goes out after
// its own part, index 2. Pictures that are no keyframes do not wait for their successor.
INSTANTIATE_TEST_SUITE_P(
    Parts, Assembly,
    testing::Values(
        AssemblyCase{
            "NotJoiningEachPacketIsWholeAtOnce",
            false,
            {{1, true, "a"}, {1, true, "b"}, {2, false, "c"}},
            false,
            {{"a", 1, true, false, 0}, {"b", 1, true, false, 1}, {"c", 2, false, false, 2}}},
        AssemblyCase{"AKeyframeInPartsIsWholeWhenTheNextPictureComes",
                     true,
                     {{1, true, "sps"}, {1, true, "s1"}, {1, true, "s2"}, {2, false, "p"}},
                     false,
                     {{"spss1s2", 1, true, false, 3}, {"p", 2, false, false, 3}}},
        AssemblyCase{"OnceKeyframesCameInPartsEveryKeyframeIsHeld",
                     true,
                     {{1, true, "a"},
                      {1, true, "b"},
                      {2, false, "c"},
                      {3, false, "d"},
                      {4, true, "e"},
                      {4, true, "f"},
                      {5, false, "g"}},
                     false,
                     {{"ab", 1, true, false, 2},
                      {"c", 2, false, false, 2},
                      {"d", 3, false, false, 3},
                      {"ef", 4, true, false, 6},
                      {"g", 5, false, false, 6}}},
        AssemblyCase{"AWholeFirstKeyframeLetsTheLaterOnesThrough",
                     true,
                     {{1, true, "a"}, {2, false, "b"}, {3, true, "c"}, {4, false, "d"}},
                     false,
                     {{"a", 1, true, false, 1},
                      {"b", 2, false, false, 1},
                      {"c", 3, true, false, 2},
                      {"d", 4, false, false, 3}}},
        AssemblyCase{"AFirstPartWithNoTimestampJoinsTheFirstTimedOne",
                     true,
                     {{kNoTime, true, "x"}, {7, true, "y"}, {8, false, "z"}},
                     false,
                     {{"xy", 7, true, false, 2}, {"z", 8, false, false, 2}}},
        AssemblyCase{"TheEndMakesThePictureHeldWhole",
                     true,
                     {{1, true, "a"}, {1, true, "b"}},
                     true,
                     {{"ab", 1, true, false, 2}}},
        AssemblyCase{"ADamagedPartDamagesItsWholePicture",
                     true,
                     {{1, true, "a"}, {1, true, "b", true}, {2, false, "c"}},
                     false,
                     {{"ab", 1, true, true, 2}, {"c", 2, false, false, 2}}}),
    [](const testing::TestParamInfo<AssemblyCase>& info) { return info.param.name; });

// --- The watch over keyframes, pictures and damage.

using WatchClock = KeyframeWatch::Clock;

// A made-up time, counted in seconds from the clock's zero. The watch is told the time at each
// call, so a case can span 1000 s without any waiting.
WatchClock::time_point at(double secondsIn) {
  return WatchClock::time_point() +
         std::chrono::duration_cast<WatchClock::duration>(std::chrono::duration<double>(secondsIn));
}

// What happens to a live stream, at a time after its opening, and what the
// watch says then.
struct WatchEvent {
  // A kKeyframe event stands for a packet and a keyframe at once. Only kJudge reads the verdict,
  // and kPacket passes no time on, so its atS just shows where it belongs in the order.
  enum Kind { kPacket, kKeyframe, kPicture, kJudge } kind;
  double atS;
  KeyframeWatch::Verdict verdict = KeyframeWatch::Verdict::kGoOn;
};

// The events are fed to the watch as listed, so their times must rise. A case whose verdicts never
// reach kNoPictures leaves noPictures empty.
struct WatchCase {
  const char* name;
  double timeoutS;
  double keyframeWaitS;
  std::vector<WatchEvent> events;
  std::string noPictures;  // what it says at the end, if it found the stream lost
};

void PrintTo(const WatchCase& test, std::ostream* out) {
  *out << test.name;
}

class Watch : public testing::TestWithParam<WatchCase> {};

TEST_P(Watch, SaysWhenAStreamWaitsForItsKeyframeAndWhenItIsLost) {
  const WatchCase& test = GetParam();
  KeyframeWatch::Settings settings;
  settings.timeoutS = test.timeoutS;
  settings.keyframeWaitS = test.keyframeWaitS;
  KeyframeWatch watch(settings, at(0));
  bool lost = false;
  for (const WatchEvent& event : test.events) {
    switch (event.kind) {
      case WatchEvent::kPacket:
        watch.packet();
        break;
      case WatchEvent::kKeyframe:
        watch.packet();
        // The stamp is in ticks of 1/90000 s and agrees with the clock: a keyframe at 3 s gets
        // 270000, which times the tick's length is 3 s again.
        watch.keyframe(static_cast<std::int64_t>(event.atS * 90000), 1 / 90000.0, at(event.atS));
        break;
      case WatchEvent::kPicture:
        // Neither flagged by the decoder nor a keyframe. Whether it counts as damaged is left to
        // the Damage cases, so the result is not looked at.
        watch.picture(false, false, at(event.atS));
        break;
      case WatchEvent::kJudge: {
        const KeyframeWatch::Verdict verdict = watch.judge(at(event.atS));
        // Compared as ints so that a failure prints plain numbers for the two verdicts.
        EXPECT_EQ(static_cast<int>(verdict), static_cast<int>(event.verdict))
            << "at " << event.atS << " s";
        // Remembered over the whole run, since the reason is asked for only after the last event,
        // and only if some verdict found the stream lost.
        lost = lost || verdict == KeyframeWatch::Verdict::kNoPictures;
        break;
      }
    }
  }
  EXPECT_EQ(lost ? watch.noPictures() : "", test.noPictures);
}

constexpr auto kGoOn = KeyframeWatch::Verdict::kGoOn;
constexpr auto kWaiting = KeyframeWatch::Verdict::kWaitingForKeyframe;
constexpr auto kNoPictures = KeyframeWatch::Verdict::kNoPictures;

INSTANTIATE_TEST_SUITE_P(
    Streams, Watch,
    testing::Values(WatchCase{"NoKeyframeIsToldOnceAfterASecondAndWaitedForUpToTheKeyframeWait",
                              2,
                              5,
                              {{WatchEvent::kPacket, 0.1},
                               {WatchEvent::kJudge, 0.5, kGoOn},
                               {WatchEvent::kJudge, 1.1, kWaiting},
                               {WatchEvent::kJudge, 1.2, kGoOn},
                               {WatchEvent::kJudge, 4.9, kGoOn},
                               {WatchEvent::kJudge, 5.1, kNoPictures}},
                              "packets came for 5 s, and no keyframe among them (--keyframe-wait)"},
                    WatchCase{"ThePicturesOfALiveStreamStopping",
                              2,
                              5,
                              {{WatchEvent::kKeyframe, 0.1},
                               {WatchEvent::kPicture, 0.2},
                               {WatchEvent::kPacket, 1},
                               {WatchEvent::kJudge, 2.1, kGoOn},
                               {WatchEvent::kPacket, 2.2},
                               {WatchEvent::kJudge, 2.3, kNoPictures}},
                              "packets came for 2 s, and not one picture of them"},
                    WatchCase{"AKeyframeThatDecodesToNothingGivesTheTimeoutFromItsComing",
                              2,
                              5,
                              {{WatchEvent::kPacket, 0.1},
                               {WatchEvent::kJudge, 1.5, kWaiting},
                               {WatchEvent::kKeyframe, 3},
                               {WatchEvent::kJudge, 4.9, kGoOn},
                               {WatchEvent::kJudge, 5.1, kNoPictures}},
                              "packets came for 2 s, and not one picture of them"},
                    WatchCase{
                        "BytesThatGiveNoPacketAreNoStreamWaitingForItsKeyframe",
                        2,
                        5,
                        {{WatchEvent::kJudge, 1.1, kGoOn}, {WatchEvent::kJudge, 2.1, kNoPictures}},
                        "packets came for 2 s, and none could be read"},
                    WatchCase{"AStreamThatTurnsIntoBytesThatGiveNoPacket",
                              2,
                              5,
                              {{WatchEvent::kKeyframe, 0.1},
                               {WatchEvent::kPicture, 0.2},
                               {WatchEvent::kJudge, 1, kGoOn},
                               {WatchEvent::kJudge, 2.3, kNoPictures}},
                              "packets came for 2 s, and none could be read"},
                    WatchCase{"AFileIsNeverJudged",
                              0,
                              0,
                              {{WatchEvent::kJudge, 10, kGoOn}, {WatchEvent::kJudge, 1000, kGoOn}},
                              ""}),
    [](const testing::TestParamInfo<WatchCase>& info) { return info.param.name; });

// The interval is 0 until two keyframes with different stamps have come, and is then the
// difference of the stamps times the tick, whatever the clock says.
TEST(Watch, TheKeyframeIntervalIsTheStreamsOwnTimeBetweenTheLastTwo) {
  KeyframeWatch watch({}, at(0));
  EXPECT_EQ(watch.interval(), 0);
  watch.keyframe(1000, 0.001, at(0));
  // The same stamp again must not count as a new keyframe, or the interval would be measured
  // between two parts of one picture.
  watch.keyframe(1000, 0.001, at(0.01));  // a second part of the same keyframe
  EXPECT_EQ(watch.interval(), 0);
  watch.keyframe(11000, 0.001, at(0.5));  // came fast, as a burst does: its stamp counts
  // (11000 - 1000) ticks of 0.001 s are 10 s, though the clock moved on by only half a second.
  EXPECT_DOUBLE_EQ(watch.interval(), 10);
  watch.keyframe(13500, 0.001, at(0.6));
  // Only the last two count: (13500 - 11000) x 0.001 = 2.5, not a mean with the 10 before.
  EXPECT_DOUBLE_EQ(watch.interval(), 2.5);
}

// A stream's pictures, in order, and which of them are damaged.
struct DamageCase {
  const char* name;
  bool showBeforeKeyframe;
  // k: a keyframe's packet came; K, P: a keyframe's or another picture
  // decoded whole; F: a picture that the decoder flags; m: data missing;
  // r: a packet refused.
  const char* events;
  // Has one character for each K, P and F in events; k, m and r decode to no picture and add
  // nothing here.
  const char* damaged;  // for each picture, in order: d damaged, . whole
};

void PrintTo(const DamageCase& test, std::ostream* out) {
  *out << test.name;
}

class Damage : public testing::TestWithParam<DamageCase> {};

TEST_P(Damage, LastsUntilTheNextKeyframeThatDecodesWhole) {
  const DamageCase& test = GetParam();
  KeyframeWatch::Settings settings;
  settings.showBeforeKeyframe = test.showBeforeKeyframe;
  KeyframeWatch watch(settings, at(0));
  std::string damaged;
  for (const char* event = test.events; *event != '\0'; ++event) {
    switch (*event) {
      case 'k':
        // The event's index serves as its timestamp, so each k has a later stamp than the one
        // before and is not taken for another part of the same keyframe.
        watch.keyframe(event - test.events, 1, at(0));
        break;
      case 'm':
        watch.dataMissing();
        break;
      case 'r':
        watch.packetRefused();
        break;
      default:
        // The letters K, P and F all come here. F is passed as flagged and not a keyframe, K as a
        // keyframe and not flagged, P as neither.
        damaged += watch.picture(*event == 'F', *event == 'K', at(0)) ? 'd' : '.';
        break;
    }
  }
  EXPECT_EQ(damaged, test.damaged) << test.events;
}

// In "kKPmPPPPkKP" the K and P before the m are whole, the four P after it are damaged, and the
// next K ends that: "..dddd..". A keyframe does not end it if it is itself marked: in "kKmKPkKP"
// the second K follows the missing data, so it and the P after it are damaged, and only the third
// K is whole again.
INSTANTIATE_TEST_SUITE_P(
    Pictures, Damage,
    testing::Values(
        DamageCase{"AWholeStream", false, "kKPPPkKPP", "......."},
        DamageCase{"DataMissingMarksTwoPicturesAndWhatFollowsThem", false, "kKPmPPPPkKP",
                   "..dddd.."},
        DamageCase{"AFlaggedPictureUntilTheNextKeyframe", false, "kKPFPkKP", "..dd.."},
        DamageCase{"ARefusedPacketMarksTheNextPicture", false, "kKPrPPkK", "..dd."},
        DamageCase{"ARefusedPacketBeforeTheFirstPictureMarksNothing", false, "rkKPP", "..."},
        DamageCase{"AMarkedKeyframeIsDamagedAndSoIsWhatFollowsIt", false, "kKmKPkKP", ".dd.."},
        DamageCase{"PicturesShownBeforeTheFirstKeyframeAreBuiltOnGray", true, "PPkKP", "dd.."}),
    [](const testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// --- FFmpeg's side, against small files.

// A folder of its own with files that ffmpeg makes in it, removed at the end.
class MediaFiles : public testing::Test {
 protected:
  // Runs once for each suite, and the fixtures derived from this one are suites of their own. Each
  // thus gets a new folder in the same static pointer, which works as GoogleTest runs suites one
  // after another.
  static void SetUpTestSuite() { folder_ = new std::string(temporaryFolder("decoder-test")); }
  static void TearDownTestSuite() {
    // The folder must be gone before its name is deleted, so the removal is waited for.
    Process remove("/bin/rm", {"-rf", *folder_});
    remove.waitForExit(seconds(30));
    delete folder_;
  }

  // A file of ffmpeg's making from a lavfi source, with the given arguments.
  static std::string made(const std::string& name, const std::string& source,
                          const std::vector<std::string>& output) {
    // The -y lets two tests make the same file, as both users of clip.ts do. ffmpeg applies
    // options to the file named after them, so the order is source, output options, path.
    std::string path = *folder_ + "/" + name;
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y",
                                  "-f",           "lavfi",     "-i",    source};
    args.insert(args.end(), output.begin(), output.end());
    args.push_back(path);
    Process ffmpeg("/usr/bin/ffmpeg", args);
    const auto status = ffmpeg.waitForExit(seconds(60));
    // Fails when ffmpeg ran out of time as well as when it ended with an error. The path is
    // returned either way, as a function with a result cannot use ASSERT, and the caller then
    // fails to open it.
    EXPECT_TRUE(status && *status == 0) << ffmpeg.err();
    return path;
  }

  // One second of a 4:3 picture, H.264 in MPEG-TS, 25 frames/s.
  static std::string video() {
    return made("clip.ts", "testsrc2=size=320x240:rate=25:duration=1",
                {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  }

  static std::string* folder_;
};

std::string* MediaFiles::folder_ = nullptr;

TEST_F(MediaFiles, AVideoFileIsDecodedPictureByPictureEachWithItsTimeAndLetterboxed) {
  std::string error;
  auto decoder = MediaDecoder::open(video(), MediaSettings{}, error);
  ASSERT_TRUE(decoder) << error;
  EXPECT_EQ(decoder->fps(), 25);
  std::vector<double> times;
  // White to begin with, so that the black bars checked below can only come from fit().
  cv::Mat frame(540, 960, CV_8UC3, cv::Scalar::all(255));
  while (decoder->decode(error)) {
    times.push_back(decoder->timestamp());
    EXPECT_FALSE(decoder->damaged());
    decoder->fit(frame);
  }
  // decode() returns false both at the end and on a failure; an empty error is what tells the end
  // of the file from a failure.
  EXPECT_EQ(error, "");
  ASSERT_EQ(times.size(), 25U);
  for (std::size_t i = 1; i < times.size(); ++i) {
    // 25 frames/s are 0.04 s apart, which is a whole number (3600) of MPEG-TS's 90 kHz ticks, so
    // the tolerance only has to cover floating point.
    EXPECT_NEAR(times[i] - times[i - 1], 0.04, 1e-6) << "picture " << i;
  }
  EXPECT_EQ(decoder->describe().rfind("h264 320x240", 0), 0U) << decoder->describe();
  // 4:3 in the 16:9 frame: 720x540 in the middle, black bars of 120 on each side.
  const cv::Scalar left = cv::mean(frame(cv::Rect(0, 0, 120, 540)));
  const cv::Scalar right = cv::mean(frame(cv::Rect(840, 0, 120, 540)));
  const cv::Scalar inside = cv::mean(frame(cv::Rect(120, 0, 720, 540)));
  EXPECT_EQ(left, cv::Scalar::all(0));
  EXPECT_EQ(right, cv::Scalar::all(0));
  // Guards against a frame that is black all over, which would pass both checks of the bars.
  EXPECT_GT(inside[0] + inside[1] + inside[2], 100);
}

TEST_F(MediaFiles, APictureKeptIsTheSameWhenFittedLaterAfterTheDecoderHasGone) {
  std::string error;
  auto decoder = MediaDecoder::open(video(), MediaSettings{}, error);
  ASSERT_TRUE(decoder) << error;
  ASSERT_TRUE(decoder->decode(error)) << error;
  cv::Mat now(540, 960, CV_8UC3);
  decoder->fit(now);
  // What keep() returns can be called later with a frame to fill, and has to hold all it needs of
  // the picture by itself.
  const auto kept = decoder->keep();
  // Decoding on to the end gives the decoder every chance to reuse the kept picture's memory; the
  // reset after it takes the decoder away altogether.
  while (decoder->decode(error)) {
  }
  decoder.reset();
  // Starts with another value than any bar has, so a call that wrote nothing, or left the bars
  // out, would show as a difference.
  cv::Mat later(540, 960, CV_8UC3, cv::Scalar::all(7));
  kept(later);
  // The largest difference of any channel of any pixel is 0, so the two frames are equal byte for
  // byte.
  EXPECT_EQ(cv::norm(now, later, cv::NORM_INF), 0);
}

// A picture of one colour in each size that the fit treats its own way:
// converted alone, scaled, halved, quartered, and halved into bars.
struct FitCase {
  const char* name;
  const char* size;
  cv::Rect picture;  // where it stands in the frame
};

void PrintTo(const FitCase& test, std::ostream* out) {
  *out << test.name;
}

class PicturesFitted : public MediaFiles, public testing::WithParamInterface<FitCase> {};

TEST_P(PicturesFitted, KeepTheirColourAndShapeInTheFrame) {
  const FitCase& test = GetParam();
  // RGB 200, 100, 50.
  const std::string clip =
      made(std::string(test.name) + ".ts",
           std::string("color=c=0xC86432:duration=0.2:size=") + test.size,
           {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "1", "-pix_fmt", "yuv420p"});
  std::string error;
  auto decoder = MediaDecoder::open(clip, MediaSettings{}, error);
  ASSERT_TRUE(decoder) << error;
  ASSERT_TRUE(decoder->decode(error)) << error;
  cv::Mat frame(540, 960, CV_8UC3, cv::Scalar::all(255));
  decoder->fit(frame);
  cv::Scalar inside;
  cv::Scalar spread;
  cv::meanStdDev(frame(test.picture), inside, spread);
  // OpenCV keeps pixels as blue, green, red, the reverse of the RGB above. The margin of 4 leaves
  // room for rounding on the way through YUV and the encoder.
  EXPECT_NEAR(inside[0], 50, 4) << "blue";
  EXPECT_NEAR(inside[1], 100, 4) << "green";
  EXPECT_NEAR(inside[2], 200, 4) << "red";
  // The mean alone would hide a dark or blended edge; the deviation shows it.
  EXPECT_LT(spread[0] + spread[1] + spread[2], 3) << "the picture is not of one colour";
  cv::Mat bars = frame.clone();
  // With the picture's own area blacked out in a copy, anything not zero must lie in the bars.
  // countNonZero takes one channel only, hence the reshape.
  bars(test.picture).setTo(cv::Scalar::all(0));
  EXPECT_EQ(cv::countNonZero(bars.reshape(1)), 0) << "the bars are not black";
}

// The rectangle follows from fitting the height or width to 960x540: 1440x1080 halves to 720x540,
// which leaves (960 - 720) / 2 = 120 on each side; the other sizes are 16:9 and fill the frame.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PicturesFitted,
    testing::Values(FitCase{"TheFramesOwnSize", "960x540", {0, 0, 960, 540}},
                    FitCase{"Scaled", "1280x720", {0, 0, 960, 540}},
                    FitCase{"Halved", "1920x1080", {0, 0, 960, 540}},
                    FitCase{"Quartered", "3840x2160", {0, 0, 960, 540}},
                    FitCase{"HalvedBetweenBars", "1440x1080", {120, 0, 720, 540}}),
    [](const testing::TestParamInfo<FitCase>& info) { return info.param.name; });

struct Unopenable {
  const char* name;
  // A function and not a path, because the cases are built before SetUpTestSuite has made the
  // folder that the path lies in.
  std::string (*file)();  // the path to open
  const char* error;
};

void PrintTo(const Unopenable& test, std::ostream* out) {
  *out << test.name;
}

class MediaFilesThatFail : public MediaFiles, public testing::WithParamInterface<Unopenable> {
 public:
  // These are public so that the list of cases, outside the class, can take their addresses.
  static std::string missing() { return *folder_ + "/missing.ts"; }
  static std::string randomBytes() {
    std::string path = *folder_ + "/random.ts";
    std::ofstream out(path, std::ios::binary);
    // A fixed start gives the same bytes on every run. The arithmetic wraps at 32 bits, and the
    // top byte is written because the low bits of such a generator repeat after short cycles.
    std::uint32_t state = 12345;
    for (int i = 0; i < 100000; ++i) {
      state = state * 1664525 + 1013904223;
      out.put(static_cast<char>(state >> 24));
    }
    return path;
  }
  // A sound file that opens without trouble, so the failure comes from the search for a video
  // stream and not from the open.
  static std::string soundOnly() { return made("sound.ts", "sine=duration=1", {"-c:a", "mp2"}); }
};

TEST_P(MediaFilesThatFail, SayWhy) {
  std::string error;
  EXPECT_FALSE(MediaDecoder::open(GetParam().file(), MediaSettings{}, error));
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MediaFilesThatFail,
    testing::Values(Unopenable{"Missing", &MediaFilesThatFail::missing,
                               "cannot open: No such file or directory"},
                    Unopenable{"RandomBytes", &MediaFilesThatFail::randomBytes,
                               "cannot open: Invalid data found when processing input"},
                    Unopenable{"SoundOnly", &MediaFilesThatFail::soundOnly, "it holds no video"}),
    [](const testing::TestParamInfo<Unopenable>& info) { return info.param.name; });

// A UDP port that nothing sends to: the open waits up to the timeout, or
// until the stop.
std::string silentUdp() {
  return "udp://127.0.0.1:" + std::to_string(freePort(false));
}

TEST(SilentStream, WaitsUpToTheTimeoutAndSaysSo) {
  MediaSettings settings;
  settings.live = true;
  settings.timeoutS = 1;
  std::string error;
  EXPECT_FALSE(FfmpegStream::open(silentUdp(), settings, error));
  // The message carries the timeout from the settings, so the two have to change together.
  EXPECT_EQ(error, "cannot open: nothing came for 1 s");
}

TEST(SilentStream, AStopEndsTheWaitAndSaysStopped) {
  Stop stop;
  // Asked for before the open, so the test needs no second thread. The error is then the bare
  // "stopped", without the "cannot open" of a real failure.
  stop.request();
  MediaSettings settings;
  settings.live = true;
  settings.stop = &stop;
  std::string error;
  EXPECT_FALSE(FfmpegStream::open(silentUdp(), settings, error));
  EXPECT_EQ(error, "stopped");
}

// --- The stage that scales a live source's pictures.

// A picture that fills the frame with its value, once let go.
class Gate {
 public:
  // The callable keeps a pointer to this Gate, so the Gate has to stay alive until the picture has
  // run or been dropped.
  FitStage::Picture picture(unsigned char value) {
    return [this, value](cv::Mat& frame) {
      std::unique_lock<std::mutex> lock(mutex_);
      started_ = true;
      changed_.notify_all();
      // Waiting gives up the lock, so started() and open() can get in meanwhile. An open() that
      // came earlier is not lost, as the condition is looked at first, and a gate once open stays
      // open.
      changed_.wait(lock, [this] { return open_; });
      frame.setTo(cv::Scalar::all(value));
    };
  }
  bool started() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  void open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool open_ = false;
};

FitStage::Picture filled(unsigned char value) {
  return [value](cv::Mat& frame) { frame.setTo(cv::Scalar::all(value)); };
}

// The value of the next frame that the feed publishes after the one numbered after.
int nextValue(FrameFeed& feed, std::int64_t& after) {
  // Gives -1 if no frame comes within 30 s, which no pixel can be. It moves after on to the
  // frame's number, so calls in a row walk through the feed.
  const FrameFeed::Frame* frame = nullptr;
  if (feed.take(after, std::chrono::milliseconds(30000), frame) != FrameFeed::Take::kFrame) {
    return -1;
  }
  after = frame->number;
  // The middle pixel stands for the whole frame, as these pictures have one value throughout. It
  // is read before the release, after which the frame is no longer ours to look at.
  const int value = frame->image.at<cv::Vec3b>(270, 480)[0];
  feed.release(frame);
  return value;
}

TEST(FitStage, APictureThatComesWhileAnotherWaitsTakesItsPlace) {
  FrameFeed feed(1);
  feed.join();
  std::int64_t published = 0;
  // Guards the count, which the stage's callback raises and the test reads. The feed, the count
  // and this are declared before the stage, so they outlive it and its callback.
  std::mutex counting;
  FitStage stage(feed,
                 [&](const cv::Mat& /*frame*/, double /*stamp*/, FitStage::Clock::time_point) {
                   const std::lock_guard<std::mutex> lock(counting);
                   ++published;
                 });
  Gate first;
  Gate third;
  stage.offer(first.picture(1), 0, FitStage::Clock::now());
  // The first picture must be in hand before the second is offered; while still waiting it would
  // itself be replaced, and the values would not be 1 and 3.
  ASSERT_TRUE(pollUntil([&] { return first.started(); }, seconds(30)));
  stage.offer(filled(2), 0, FitStage::Clock::now());
  stage.offer(third.picture(3), 0, FitStage::Clock::now());  // 2 is late now: skipped
  first.open();
  std::int64_t after = -1;
  EXPECT_EQ(nextValue(feed, after), 1);
  third.open();
  EXPECT_EQ(nextValue(feed, after), 3);
  EXPECT_EQ(stage.skipped(), 1);
  // Told after each frame is out.
  EXPECT_TRUE(pollUntil(
      [&] {
        const std::lock_guard<std::mutex> lock(counting);
        return published == 2;
      },
      seconds(30)));
}

TEST(FitStage, ADropWaitsForThePictureBeingBroughtAndLetsTheOneWaitingGo) {
  FrameFeed feed(1);
  feed.join();
  FitStage stage(feed,
                 [](const cv::Mat& /*frame*/, double /*stamp*/, FitStage::Clock::time_point) {});
  Gate gate;
  stage.offer(gate.picture(1), 0, FitStage::Clock::now());
  ASSERT_TRUE(pollUntil([&] { return gate.started(); }, seconds(30)));
  // The picture that waits lets the first one finish as it is let go: the
  // drop has begun by then, and it ends once the first one is out.
  struct OpensWhenLetGo {
    // Opens the gate when the last owner of the shared pointer goes, however often the callable
    // that holds it was copied.
    Gate& gate;
    ~OpensWhenLetGo() { gate.open(); }
  };
  std::shared_ptr<OpensWhenLetGo> opens(new OpensWhenLetGo{gate});
  stage.offer([opens](cv::Mat& frame) { frame.setTo(cv::Scalar::all(2)); }, 0,
              FitStage::Clock::now());
  // Leaves the stage's picture as the only owner, so the gate opens just when the stage lets that
  // picture go.
  opens.reset();
  // Must let the waiting picture go before it waits for the first one: the other way round the
  // gate would never open and this call would not return.
  stage.drop();
  std::int64_t after = -1;
  EXPECT_EQ(nextValue(feed, after), 1);
  stage.offer(filled(4), 0, FitStage::Clock::now());
  // The stage still works after a drop, and 4 following straight on 1 shows that the dropped
  // picture, 2, was never published.
  EXPECT_EQ(nextValue(feed, after), 4);
}

}  // namespace
