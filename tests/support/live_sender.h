// A live stream for the tests, as a camera or an encoder on a site's network
// sends one: 960x540 frames, each with its number drawn as the test
// pattern's marker (blocks big enough to come through the codec whole), made
// on the test's clock and encoded to H.264 by Debian's ffmpeg. It goes out
// as MPEG-TS over UDP (to one host or to a multicast group), over HTTP (ffmpeg
// serving one client, -listen 1) or SRT (ffmpeg listening, started again
// for each caller), or over RTSP (a few lines of Python on GStreamer's RTSP
// server). The test steers it: pause, end, offer again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

enum class Transport { kUdp, kMulticast, kHttp, kRtsp, kSrt };

std::string nameOf(Transport transport);

// Moves the calling process into a network of its own with only a loopback
// that carries multicast, for a multicast stream; empty on success, else why.
std::string isolateNetworkForMulticast();

// A free port on the loopback for TCP (stream) or UDP.
int freePort(bool stream);

// The start of an ffmpeg command line that takes 960x540 BGR frames at fps on
// its standard input (-y: it may write over its output).
std::vector<std::string> ffmpegTakingFrames(const std::string& fps);

// Writes all of data to fd (a pipe to an encoder); false if the reader went.
bool writeWhole(int fd, const unsigned char* data, std::size_t size);

// Draws number into a 960x540 BGR frame as the pattern's marker does, on
// grey, at each of kNumberRows.
void drawNumberedFrame(unsigned char* frame, unsigned number);

// What a sender's pictures are like. slices: how many the encoder cuts each
// into (over RTP, a packet or more each). busy: a strip of noise along the
// bottom, new in every frame, as a camera's detail: each picture then takes
// some 30 datagrams, not one, as a camera's do.
// keyframeEvery: seconds between keyframes; intraRefresh, if not 0: no
// keyframes, the picture refreshed a stripe at a time over that many
// seconds. hevc: H.265 rather than H.264 (MPEG-TS senders). Over RTSP the
// session description carries the parameter sets; repeatParameterSets has an
// MPEG-TS sender put them before every picture too, as some cameras do, not
// only before each keyframe. Where keyframes are far apart, a reader of the
// RTSP camera's own from its start keeps its encoder going, so that the next
// reader joins its stream wherever it stands.
// fullHd: the pictures sent at 1920x1080, each pixel of the 960x540 frame
// four, so that a reader that scales them back reads the numbers as they
// were; bitRate, where given (ffmpeg's "6M"), the encoder's rate.
struct SenderPictures {
  int slices = 1;
  bool busy = false;
  double keyframeEvery = 1;
  double intraRefresh = 0;
  bool hevc = false;
  bool repeatParameterSets = false;
  bool fullHd = false;
  std::string bitRate = {};
};

// What a sender asks of whoever reads it: a camera's user name and password
// (RTSP, digest authentication), or an SRT link's passphrase (the password
// alone). Empty: nothing.
struct SenderLogin {
  std::string user;
  std::string password;
};

class LiveSender {
 public:
  using Clock = std::chrono::steady_clock;

  // multicastFrom: the address of the link that a multicast stream goes out
  // on (the loopback's by default; a Bridge's, to reach other hosts).
  explicit LiveSender(Transport transport, double fps = 30,
                      const std::string& multicastFrom = "127.0.0.1", SenderPictures pictures = {},
                      SenderLogin login = {});
  ~LiveSender();
  LiveSender(const LiveSender&) = delete;
  LiveSender& operator=(const LiveSender&) = delete;

  // What the frame server is given as --source, with the login that it asks for.
  const std::string& url() const { return url_; }
  // The port that the sender takes its readers on.
  int port() const { return port_; }
  // The RTSP server's TCP port (kRtsp), 0 for the others.
  int rtspPort() const { return rtspPort_; }

  // Stops making frames for length, as a camera that freezes; over HTTP the
  // stream cannot wait that long, so it is offered again afterwards.
  void pause(std::chrono::milliseconds length);
  // The stream ends (the encoder goes away), and comes back when offered.
  void end();
  // Returns once the stream is back (the RTSP server listens, the encoder
  // runs), with the time it came back: a camera's return, as a viewer
  // would count it, starts there and not at its power switch.
  Clock::time_point offer();

  // When frame number was made; nothing if it was not.
  std::optional<Clock::time_point> madeAt(unsigned number) const;
  // The number of the frame made last, or -1.
  long long newest() const;
  // What the encoder or the RTSP server said, for a failure's message.
  std::string log() const;
  // The logins that the RTSP camera has refused so far.
  int refusedLogins() const;
  // When the RTSP camera took its clients' connections, in order.
  std::vector<Clock::time_point> connections() const;
  // Where the frames after a return or a pause are timed from: the last
  // connection that the RTSP camera took by until, if one came after from,
  // else from. A camera that takes a call and then sends nothing (the tests'
  // camera now and then does, on a busy machine) is given up and called
  // again by the server, and the time from that call is the camera's.
  Clock::time_point servedSince(Clock::time_point from, Clock::time_point until) const;

 private:
  enum class Want { kRun, kPause, kEnd };
  // The encoder belongs to the thread that makes the frames (and, before it
  // starts, to the constructor); the test's side only asks, or kills it by
  // its pid so that a write that waits for it ends.
  void startEncoder();
  std::vector<std::string> rtspCameraArgs() const;
  std::vector<std::string> encoderArgs() const;
  void stopEncoder();
  void killEncoder();
  void make();
  // What is wanted now, a pause being over once its time has come; fresh
  // when the encoder is to start anew.
  Want nextWant(bool& fresh);
  // Frame k drawn (noise: the busy strip's generator) and written to the
  // encoder, which an SRT sender starts again when its caller has gone.
  void sendFrame(std::vector<unsigned char>& frame, long long k, std::uint64_t& noise);
  Want wanted() const;

  const Transport transport_;
  const double fps_;
  const SenderPictures pictures_;
  const SenderLogin login_;
  int port_ = 0;
  std::string url_;
  std::string output_;  // where ffmpeg sends the stream
  int rtspPort_ = 0;
  std::unique_ptr<Process> encoder_;
  std::unique_ptr<Process> keepGoing_;
  std::atomic<pid_t> encoderPid_{0};
  int input_ = -1;  // the encoder's standard input
  mutable std::mutex mutex_;
  Want want_ = Want::kRun;
  Clock::time_point resumeAt_;
  bool freshEncoder_ = false;
  unsigned starts_ = 0;  // encoders started, and when the last one was
  Clock::time_point startedAt_;
  std::condition_variable started_;
  std::map<unsigned, Clock::time_point> made_;
  long long newest_ = -1;
  std::string log_;  // what the encoders that went said
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A relay of UDP datagrams on the loopback, between a reader and an SRT
// sender that listens on senderPort, which looks at the SRT data packets
// that it passes on from the sender: how many came, how many were
// encrypted, and of those that hold enough to tell, how many carried MPEG-TS
// in the clear.
class SrtRelay {
 public:
  explicit SrtRelay(int senderPort);
  ~SrtRelay();
  SrtRelay(const SrtRelay&) = delete;
  SrtRelay& operator=(const SrtRelay&) = delete;

  // The port that readers call instead of the sender's.
  int port() const { return port_; }

  struct Seen {
    long data = 0;
    long encrypted = 0;
    long checked = 0;
    long clear = 0;
  };
  Seen seen() const;

 private:
  void run();

  int port_ = 0;
  int toReader_ = -1;
  int toSender_ = -1;
  std::atomic<long> data_{0};
  std::atomic<long> encrypted_{0};
  std::atomic<long> checked_{0};
  std::atomic<long> clear_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
