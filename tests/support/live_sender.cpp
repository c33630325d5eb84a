/*
 * Publishes numbered pictures at a URL by piping raw frames into a separate encoder or RTSP server
 * process. A thread of its own runs make(), which at each frame's time asks nextWant() what the
 * test wants, then draws a frame and writes it to the pipe, or stops or replaces the encoder. The
 * test's calls leave their wishes in want_ and its neighbours under mutex_, and at most kill the
 * encoder by pid, which frees a blocked write. The SRT relay is separate: one thread passes
 * datagrams both ways and counts what their headers and contents show.
 */
#include "support/live_sender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "marker.h"
#include "support/frames.h"
#include "support/netns.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

}  // namespace

std::string nameOf(Transport transport) {
  switch (transport) {
    case Transport::kUdp:
      return "Udp";
    case Transport::kMulticast:
      return "Multicast";
    case Transport::kHttp:
      return "Http";
    case Transport::kRtsp:
      return "Rtsp";
    case Transport::kSrt:
      return "Srt";
  }
  return "?";
}

std::string isolateNetworkForMulticast() {
  // unshare moves the calling thread, and what it starts later inherits the new network, so this
  // has to come before the sockets, threads and processes that are to live there.
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot make a network of its own (root is needed): ") +
           std::strerror(errno);
  }
  const std::string ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  for (const auto& step :
       std::vector<std::vector<std::string>>{{ip, "link", "set", "lo", "up"},
                                             {ip, "link", "set", "lo", "multicast", "on"},
                                             {ip, "route", "add", "224.0.0.0/4", "dev", "lo"}}) {
    std::string failed = runCommand(step);
    if (!failed.empty()) {
      return failed;
    }
  }
  return {};
}

// Binding to port 0 has the kernel choose an unused port, which getsockname then reads back. The
// socket is closed again so that the real user of the port can bind it. Returns 0 if either step
// fails.
int freePort(bool stream) {
  const int fd = socket(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

// Raw video has no headers: ffmpeg cuts the pipe into pictures by size alone, 960 x 540 x 3 =
// 1555200 bytes each, so each frame must be written whole. The caller appends the coding options
// and the output.
std::vector<std::string> ffmpegTakingFrames(const std::string& fps) {
  return {"-hide_banner", "-loglevel", "error",   "-y",         "-f", "rawvideo", "-pix_fmt",
          "bgr24",        "-s",        "960x540", "-framerate", fps,  "-i",       "pipe:0"};
}

bool writeWhole(int fd, const unsigned char* data, std::size_t size) {
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = write(fd, data + written, size - written);
    // With SIGPIPE ignored, as LiveSender's constructor sets it, a reader that has gone shows up
    // here as -1; otherwise the signal would end the test process.
    if (n <= 0) {
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

void drawNumberedFrame(unsigned char* frame, unsigned number) {
  // The caller uses one buffer again and again, so the grey also wipes the last number and its
  // noise.
  std::memset(frame, 96, kFrameBytes);
  int top = 0;
  // Paints one square, index squares from the left edge; top is captured by reference, so the loop
  // below moves it from row to row.
  auto block = [&](int index, unsigned char b, unsigned char g, unsigned char r) {
    for (int y = top; y < top + kMarkerBlock; ++y) {
      unsigned char* row = frame + static_cast<std::size_t>(y) * kRowBytes +
                           static_cast<std::size_t>(index * kMarkerBlock) * 3;
      for (int x = 0; x < kMarkerBlock; ++x) {
        unsigned char* pixel = row + static_cast<std::size_t>(x) * 3;
        pixel[0] = b;
        pixel[1] = g;
        pixel[2] = r;
      }
    }
  };
  for (const int row : kNumberRows) {
    top = row;
    for (int bit = 0; bit < kMarkerBits; ++bit) {
      // The lowest bit is leftmost: 5 (binary 101) gives white, black, white, then black up to the
      // finder block. Bits from kMarkerBits up are not drawn.
      const unsigned char level = ((number >> bit) & 1U) != 0 ? 255 : 0;
      block(bit, level, level, level);
    }
    block(kMarkerBits, kFinderColour[0], kFinderColour[1], kFinderColour[2]);
  }
}

LiveSender::LiveSender(Transport transport, double fps, const std::string& multicastFrom,
                       SenderPictures pictures, SenderLogin login)
    : transport_(transport), fps_(fps), pictures_(std::move(pictures)), login_(std::move(login)) {
  // The encoder may go while a frame is being written to it.
  std::signal(SIGPIPE, SIG_IGN);
  // HTTP and RTSP are reached over TCP; the others, SRT among them, run on UDP and need a port
  // free there.
  const int port = freePort(transport == Transport::kHttp || transport == Transport::kRtsp);
  port_ = port;
  const bool asks = !login_.password.empty();
  switch (transport) {
    case Transport::kUdp:
      url_ = "udp://127.0.0.1:" + std::to_string(port);
      // 1316 is seven MPEG-TS packets of 188 bytes, so no packet is split between datagrams and
      // each datagram fits an Ethernet frame. The option is the sender's alone, so url_ goes
      // without it.
      output_ = url_ + "?pkt_size=1316";
      break;
    case Transport::kMulticast:
      url_ = "udp://239.255.77.1:" + std::to_string(port);
      // localaddr picks the interface that the group leaves by, and a ttl of 1 keeps it from being
      // routed beyond that link.
      output_ = url_ + "?pkt_size=1316&localaddr=" + multicastFrom + "&ttl=1";
      break;
    case Transport::kHttp:
      url_ = "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
      output_ = url_;
      break;
    case Transport::kRtsp:
      rtspPort_ = port;
      url_ = "rtsp://" + (asks ? login_.user + ":" + login_.password + "@" : std::string()) +
             "127.0.0.1:" + std::to_string(port) + "/live";
      break;
    case Transport::kSrt:
      // The encoder listens, as an SRT encoder usually does; the server calls.
      // Both keep SRT's default latency, 120 ms, for lost packets to be sent
      // again; the server's URL may ask for more (the two ends use the larger).
      url_ = "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller" +
             (asks ? "&passphrase=" + login_.password : std::string());
      // The two URLs mirror each other, caller against listener, and both carry the passphrase
      // because the two ends of an SRT link must share it.
      output_ = "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener&pkt_size=1316" +
                (asks ? "&passphrase=" + login_.password : std::string());
      break;
  }
  // Needs url_, output_ and rtspPort_ set. The thread comes after it, since make() writes to the
  // encoder's pipe from its first frame on.
  startEncoder();
  thread_ = std::thread([this] { make(); });
}

LiveSender::~LiveSender() {
  // Set before the kill, so that sendFrame(), seeing its write fail, does not start an SRT encoder
  // again.
  stopping_ = true;
  killEncoder();  // a write that waits for it fails now
  thread_.join();
  // Only after the join, as the thread uses both encoder_ and input_ without asking.
  encoder_.reset();
  if (input_ >= 0) {
    close(input_);
  }
}

void LiveSender::killEncoder() {
  const pid_t pid = encoderPid_;
  // 0 means that no encoder is running; kill() with pid 0 would signal the test's whole process
  // group.
  if (pid > 0) {
    kill(pid, SIGKILL);
  }
}

void LiveSender::startEncoder() {
  int pipeFds[2];
  // Close-on-exec keeps both ends out of other child processes. An encoder that inherited the
  // writing end would never see its input end.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const int reading = pipeFds[0];
  // Makes the pipe's reading end standard input; the copy that dup2 makes is not close-on-exec, so
  // it stays open across an exec.
  const auto asInput = [reading] { dup2(reading, 0); };
  const std::string rate = std::to_string(static_cast<int>(std::lround(fps_)));
  std::unique_ptr<Process> encoder;
  if (transport_ == Transport::kRtsp) {
    encoder = std::make_unique<Process>("/usr/bin/python3", rtspCameraArgs(),
                                        std::vector<std::string>{}, "/dev/null", asInput);
    // offer() promises a server that listens, so the start waits for its word. On failure nothing
    // else owns the two pipe ends yet, so they are closed before the throw.
    if (!encoder->waitForErr("ready", seconds(30))) {
      close(reading);
      close(pipeFds[1]);
      throw std::runtime_error("the RTSP server did not start: " + encoder->err());
    }
    if (pictures_.intraRefresh > 0 || pictures_.keyframeEvery > 1) {
      // A reader from the start keeps the encoder going, as a camera's is,
      // so that the next one joins its stream wherever it stands.
      keepGoing_ = std::make_unique<Process>(
          "/usr/bin/ffmpeg",
          std::vector<std::string>{"-loglevel", "error", "-rtsp_transport", "tcp", "-i", url_, "-c",
                                   "copy", "-f", "null", "-"});
    }
  } else {
    std::vector<std::string> args = ffmpegTakingFrames(rate);
    const std::vector<std::string> coding = encoderArgs();
    args.insert(args.end(), coding.begin(), coding.end());
    // ffmpeg applies options to the output named after them, so -listen has to come before
    // output_.
    if (transport_ == Transport::kHttp) {
      args.insert(args.end(), {"-listen", "1"});
    }
    args.push_back(output_);
    encoder = std::make_unique<Process>("/usr/bin/ffmpeg", args, std::vector<std::string>{},
                                        "/dev/null", asInput);
  }
  // While this process held a reading end too, a write after the encoder's death would not fail
  // but block once the pipe was full.
  close(reading);
  // The previous encoder's pipe is let go only now, once the new process exists.
  if (input_ >= 0) {
    close(input_);
  }
  input_ = pipeFds[1];
  encoderPid_ = encoder->pid();
  const std::lock_guard<std::mutex> lock(mutex_);
  // Keeps what a replaced encoder said. After stopEncoder() encoder_ is null and its text already
  // in log_, so nothing is added twice.
  log_ += encoder_ ? encoder_->err() : "";
  encoder_ = std::move(encoder);
  // The count is what offer() waits on; it changes under the same lock as startedAt_, so the time
  // read there belongs to a counted start.
  ++starts_;
  startedAt_ = Clock::now();
  started_.notify_all();
}

std::vector<std::string> LiveSender::rtspCameraArgs() const {
  std::vector<std::string> args{std::string(VC_TESTS_DIR) + "/support/rtsp_camera.py",
                                std::to_string(rtspPort_),
                                std::to_string(static_cast<int>(std::lround(fps_))), "--slices",
                                std::to_string(pictures_.slices)};
  if (!login_.password.empty()) {
    args.insert(args.end(), {"--login", login_.user + ":" + login_.password});
  }
  // The two modes exclude each other, and intraRefresh wins where both are set.
  if (pictures_.intraRefresh > 0) {
    args.insert(args.end(), {"--intra-refresh", std::to_string(pictures_.intraRefresh)});
  } else {
    args.insert(args.end(), {"--keyframe-every", std::to_string(pictures_.keyframeEvery)});
  }
  return args;
}

std::vector<std::string> LiveSender::encoderArgs() const {
  // Seconds become frames: at 30 fps a keyframeEvery of 2 gives keyint 60. With intraRefresh the
  // same figure is the length of one refresh cycle, 15 frames for 0.5 s.
  const double period =
      pictures_.intraRefresh > 0 ? pictures_.intraRefresh : pictures_.keyframeEvery;
  const std::string keyint = std::to_string(static_cast<int>(std::lround(fps_ * period)));
  std::string params = "slices=" + std::to_string(pictures_.slices) + ":keyint=" + keyint;
  if (pictures_.intraRefresh > 0) {
    params += ":intra-refresh=1";
  }
  std::vector<std::string> args{"-c:v",     pictures_.hevc ? "libx265" : "libx264",
                                "-preset",  "ultrafast",
                                "-tune",    "zerolatency",
                                "-g",       keyint,
                                "-pix_fmt", "yuv420p"};
  if (pictures_.hevc) {
    // Only keyint is handed to x265; params, with the slices and the refresh flag, is for x264.
    args.insert(args.end(), {"-x265-params", "keyint=" + keyint + ":log-level=error"});
  } else {
    args.insert(args.end(), {"-x264-params", params});
  }
  // global_header moves the parameter sets out of the stream into the codec's extra data, and
  // dump_extra then writes that before every packet.
  if (pictures_.repeatParameterSets) {
    args.insert(args.end(), {"-flags", "+global_header", "-bsf:v", "dump_extra=freq=all"});
  }
  if (pictures_.fullHd) {
    args.insert(args.end(), {"-vf", "scale=1920:1080:flags=neighbor"});
  }
  // A buffer as large as the rate holds one second of it: "6M" lets the encoder spend at most 6
  // Mbit ahead at 6 Mbit/s.
  if (!pictures_.bitRate.empty()) {
    args.insert(args.end(), {"-b:v", pictures_.bitRate, "-maxrate", pictures_.bitRate, "-bufsize",
                             pictures_.bitRate});
  }
  args.insert(args.end(), {"-f", "mpegts", "-flush_packets", "1"});
  return args;
}

void LiveSender::stopEncoder() {
  killEncoder();
  // Cleared before the wait: once a process has been reaped its number can pass to another, which
  // killEncoder() must not hit. make() also reads 0 as "already stopped".
  encoderPid_ = 0;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (encoder_) {
    encoder_->waitForExit(seconds(10));
    // Read after the wait, so that the encoder's last words are kept as well.
    log_ += encoder_->err();
  }
  encoder_.reset();
}

LiveSender::Want LiveSender::nextWant(bool& fresh) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // No timer ends a pause: the making thread notices here, at the first frame time past resumeAt_.
  // UDP, multicast and RTSP then go on with the same encoder.
  if (want_ == Want::kPause && Clock::now() >= resumeAt_) {
    want_ = Want::kRun;
    // Over HTTP and SRT the server gave up on the stalled stream: it is offered again.
    freshEncoder_ = transport_ == Transport::kHttp || transport_ == Transport::kSrt;
  }
  // Handed over once and cleared, so one request gives one restart.
  fresh = freshEncoder_;
  freshEncoder_ = false;
  return want_;
}

void LiveSender::sendFrame(std::vector<unsigned char>& frame, long long k, std::uint64_t& noise) {
  constexpr int kBusyFromRow = 500;
  drawNumberedFrame(frame.data(), static_cast<unsigned>(k));
  if (pictures_.busy) {
    // Below the last number's row; xorshift, fast enough for 30 frames a second.
    for (std::size_t i = static_cast<std::size_t>(kBusyFromRow) * kRowBytes; i < frame.size();
         ++i) {
      // The state carries on from frame to frame, which makes each strip new. It must not be 0,
      // from which xorshift never leaves; make() seeds it.
      noise ^= noise << 13;
      noise ^= noise >> 7;
      noise ^= noise << 17;
      frame[i] = static_cast<unsigned char>(noise);
    }
  }
  {
    // Noted before the write, so that a reader cannot see a number that madeAt() does not know
    // yet. The lock ends before the write, which may block for long.
    const std::lock_guard<std::mutex> lock(mutex_);
    made_[static_cast<unsigned>(k)] = Clock::now();
    newest_ = k;
  }
  const bool taken = writeWhole(input_, frame.data(), frame.size());
  // ffmpeg's SRT listener takes one caller and ends with its link (one that
  // a lost handshake packet broke, say); an SRT camera listens on for the next.
  if (!taken && transport_ == Transport::kSrt && !stopping_ && wanted() == Want::kRun) {
    // Only while frames are wanted: end() makes the write fail too, and must not bring the encoder
    // back. The failed frame is not sent again; the new encoder starts with the next.
    stopEncoder();
    startEncoder();
  }
}

void LiveSender::make() {
  std::vector<unsigned char> frame(kFrameBytes);
  std::uint64_t noise = 0x9E3779B97F4A7C15ULL;
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / fps_));
  const auto start = Clock::now();
  // Counted from start rather than from the last frame, so late wake-ups do not add up: at 30 fps
  // frame 90 is due 3 s in, whatever came before.
  auto due = [&](long long k) { return start + k * period; };
  long long k = 0;
  while (!stopping_) {
    // Frame k is made at its time, or, after a pause, at the next time to come.
    while (Clock::now() < due(k) && !stopping_) {
      // Short naps let stopping_ be noticed within about 2 ms even at a low frame rate.
      std::this_thread::sleep_for(
          std::min<Clock::duration>(milliseconds(2), due(k) - Clock::now()));
    }
    bool fresh = false;
    const Want want = nextWant(fresh);
    // end() has only killed the process; this collects it and its output, once, as the pid is 0
    // afterwards.
    if (want == Want::kEnd && encoderPid_ > 0) {
      stopEncoder();
    }
    if (fresh) {
      // The old one must be gone first, since the new one uses the same port.
      stopEncoder();
      startEncoder();
    }
    if (want == Want::kRun) {
      sendFrame(frame, k, noise);
    }
    // Numbers keep to the clock, also while nothing is sent. At 30 fps, frame 10 done at 340 ms is
    // followed by 11; done at 510 ms, it is followed by 15, and 11 to 14 are never made.
    k = std::max(k + 1, static_cast<long long>((Clock::now() - start) / period));
  }
}

LiveSender::Want LiveSender::wanted() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return want_;
}

void LiveSender::pause(std::chrono::milliseconds length) {
  const std::lock_guard<std::mutex> lock(mutex_);
  want_ = Want::kPause;
  // A further call replaces the deadline, even with an earlier one.
  resumeAt_ = Clock::now() + length;
}

void LiveSender::end() {
  {
    // Set before the kill, so that the write it breaks finds kEnd in sendFrame() and starts
    // nothing.
    const std::lock_guard<std::mutex> lock(mutex_);
    want_ = Want::kEnd;
  }
  killEncoder();
}

LiveSender::Clock::time_point LiveSender::offer() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Taken under the lock that also places the request, so the start cannot slip by before the
  // wait, which releases the lock for the making thread. A running encoder is replaced too.
  const unsigned before = starts_;
  want_ = Want::kRun;
  freshEncoder_ = true;
  if (!started_.wait_for(lock, seconds(60), [&] { return starts_ != before; })) {
    throw std::runtime_error("the stream did not come back within 60 s: " + log_);
  }
  return startedAt_;
}

std::optional<LiveSender::Clock::time_point> LiveSender::madeAt(unsigned number) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = made_.find(number);
  return found == made_.end() ? std::nullopt : std::optional<Clock::time_point>(found->second);
}

long long LiveSender::newest() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return newest_;
}

std::string LiveSender::log() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Earlier encoders' text comes first, then the present one's, so the searches below meet events
  // in order.
  return log_ + (encoder_ ? encoder_->err() : std::string());
}

int LiveSender::refusedLogins() const {
  const std::string said = log();
  int count = 0;
  for (auto at = said.find("login refused at"); at != std::string::npos;
       at = said.find("login refused at", at + 1)) {
    ++count;
  }
  return count;
}

std::vector<LiveSender::Clock::time_point> LiveSender::connections() const {
  // The camera writes "client connected at S", S in seconds on CLOCK_MONOTONIC,
  // which is the steady clock's here.
  const std::string said = log();
  const std::string mark = "client connected at ";
  std::vector<Clock::time_point> times;
  for (auto at = said.find(mark); at != std::string::npos; at = said.find(mark, at + 1)) {
    // strtod stops at the first character that is not part of the number, so the rest of the log
    // does no harm.
    const double secondsIn = std::strtod(said.c_str() + at + mark.size(), nullptr);
    times.emplace_back(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsIn)));
  }
  return times;
}

// With from 10 s, until 20 s and connections at 8, 12, 15 and 25 s, the answer is 15 s: 8 is too
// early and 25 too late.
LiveSender::Clock::time_point LiveSender::servedSince(Clock::time_point from,
                                                      Clock::time_point until) const {
  Clock::time_point since = from;
  for (const auto at : connections()) {
    if (at > since && at <= until) {
      since = at;
    }
  }
  return since;
}

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

SrtRelay::SrtRelay(int senderPort) {
  toReader_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in mine = loopback(0);
  socklen_t length = sizeof mine;
  toSender_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sender = loopback(senderPort);
  // The reader's side is bound to a port of the kernel's choosing but not connected, as its peer
  // is not known yet. The sender's side is connected, so it takes datagrams from that address
  // only.
  if (bind(toReader_, reinterpret_cast<sockaddr*>(&mine), sizeof mine) != 0 ||
      getsockname(toReader_, reinterpret_cast<sockaddr*>(&mine), &length) != 0 ||
      connect(toSender_, reinterpret_cast<const sockaddr*>(&sender), sizeof sender) != 0) {
    throw std::runtime_error(std::string("the SRT relay cannot start: ") + std::strerror(errno));
  }
  port_ = ntohs(mine.sin_port);
  thread_ = std::thread([this] { run(); });
}

SrtRelay::~SrtRelay() {
  // run() looks at this at least every 100 ms, when its poll times out; the sockets are closed
  // after the join because it still uses them until then.
  stopping_ = true;
  thread_.join();
  close(toReader_);
  close(toSender_);
}

SrtRelay::Seen SrtRelay::seen() const {
  // Each counter is atomic by itself, not the four together: a datagram passing just now may be in
  // data_ and not yet in encrypted_.
  return {data_, encrypted_, checked_, clear_};
}

void SrtRelay::run() {
  constexpr std::size_t kTsPacket = 188;
  constexpr std::size_t kSrtHeader = 16;
  constexpr std::size_t kTsPacketsToTell = 4;
  // Larger than any UDP payload, so nothing is cut short.
  std::vector<unsigned char> datagram(65536);
  sockaddr_in reader{};
  // Stays 0 until a reader has sent something, and so tells whether there is an address to answer.
  socklen_t readerLength = 0;
  while (!stopping_) {
    pollfd wait[2] = {{toReader_, POLLIN, 0}, {toSender_, POLLIN, 0}};
    if (poll(wait, 2, 100) <= 0) {
      continue;
    }
    if ((wait[0].revents & POLLIN) != 0) {
      // recvfrom overwrites the length, so it is set each time. The address is taken anew as well:
      // answers go to whoever sent last.
      readerLength = sizeof reader;
      const ssize_t got = recvfrom(toReader_, datagram.data(), datagram.size(), 0,
                                   reinterpret_cast<sockaddr*>(&reader), &readerLength);
      if (got > 0) {
        send(toSender_, datagram.data(), static_cast<std::size_t>(got), 0);
      }
    }
    if ((wait[1].revents & POLLIN) != 0) {
      const ssize_t got = recv(toSender_, datagram.data(), datagram.size(), 0);
      if (got <= 0 || readerLength == 0) {
        continue;
      }
      const auto size = static_cast<std::size_t>(got);
      // A data packet has its first bit clear; its second word holds the
      // encryption key flags (KK) in bits 27 and 28.
      if (size > kSrtHeader && (datagram[0] & 0x80) == 0) {
        ++data_;
        // Byte 4 is the top byte of the second word, so bits 27 and 28 are its bits 3 and 4: 0xC8
        // gives 1 and counts as encrypted, 0xC0 gives 0.
        if (((datagram[4] >> 3) & 0x3) != 0) {
          ++encrypted_;
        }
        // Enough MPEG-TS packets that sync bytes in each are no chance of
        // ciphertext's (one in 256 for each).
        const std::size_t tsPackets = (size - kSrtHeader) / kTsPacket;
        // A full datagram of 1332 bytes holds 1316 after the header, seven packets with nothing
        // over, and is checked; one with two packets is passed on unjudged.
        if ((size - kSrtHeader) % kTsPacket == 0 && tsPackets >= kTsPacketsToTell) {
          ++checked_;
          bool ts = true;
          // Looks at bytes 16, 204, 392 and so on, where each packet's sync byte must be; the
          // first miss settles it.
          for (std::size_t at = kSrtHeader; ts && at < size; at += kTsPacket) {
            ts = datagram[at] == 0x47;
          }
          clear_ += ts ? 1 : 0;
        }
      }
      // Control and data packets alike go on unchanged, after the counting, so the counters are
      // never behind what the reader has got.
      sendto(toReader_, datagram.data(), size, 0, reinterpret_cast<sockaddr*>(&reader),
             readerLength);
    }
  }
}
