/*
 * Builds the ffmpeg command lines that read a stream as raw frames and that play a camera, and
 * turns what came of them into figures. The order of the arguments matters: ffmpeg applies options
 * to the input or output named next after them.
 */
#include "stream_readers.h"

#include <numeric>

#include "support/server_process.h"

std::vector<std::string> ffmpegToRaw(const std::string& url, bool scale,
                                     const std::string& rtspTransport) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer",
                                "-flags", "low_delay", "-rtsp_transport", rtspTransport,
                                "-probesize", "500000", "-analyzeduration", "500000", "-i", url,
                                "-f", "rawvideo", "-pix_fmt", "bgr24",
                                // each picture as it comes, none dropped or repeated for a rate
                                "-fps_mode", "passthrough"};
  // Added behind -i, so the size applies to the output and not to the stream being read.
  if (scale) {
    args.insert(args.end(), {"-s", "960x540", "-sws_flags", "area"});
  }
  args.emplace_back("pipe:1");
  // Places 7 and 8 hold the option and its value, counted from -hide_banner at 0; a word added
  // ahead of them must move these numbers too.
  if (url.rfind("rtsp", 0) != 0) {
    args.erase(args.begin() + 7, args.begin() + 9);  // -rtsp_transport is for RTSP alone
  }
  return args;
}

std::vector<std::string> testPictureCamera(const std::string& size, const std::string& preset,
                                           const std::string& destination,
                                           const std::vector<std::string>& encoderExtra) {
  // -re reads the generated picture at its own 30 frames/s; without it ffmpeg would send as fast
  // as it can encode.
  std::vector<std::string> args{
      "-hide_banner", "-loglevel",   "error",   "-re",
      "-f",           "lavfi",       "-i",      "testsrc2=size=" + size + ":rate=30",
      "-c:v",         "libx264",     "-preset", preset,
      "-tune",        "zerolatency", "-g",      "30"};
  args.insert(args.end(), encoderExtra.begin(), encoderExtra.end());
  args.insert(args.end(), {"-f", "mpegts", "-flush_packets", "1", destination});
  return args;
}

std::pair<double, double> delays(const LiveSender& sender, const std::vector<Seen>& seen) {
  std::vector<double> all;
  for (const Seen& frame : seen) {
    // A frame whose number the sender has no time for is left out; {0, 0} comes back if that
    // leaves none.
    const auto made = sender.madeAt(frame.number);
    if (made) {
      all.push_back(std::chrono::duration<double, std::milli>(frame.at - *made).count());
    }
  }
  if (all.empty()) {
    return {0, 0};
  }
  return {percentile(all, 0.5), percentile(all, 0.99)};
}

// The 0LL makes the sum a long long; a plain 0 would add up in int.
long long damagedIn(const std::string& err) {
  const std::vector<long long> counts = damagedInStatus(err);
  return std::accumulate(counts.begin(), counts.end(), 0LL);
}
