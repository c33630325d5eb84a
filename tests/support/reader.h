// A viewer on the test's side, on a thread of its own: sends the start
// request and takes whole frames of the test pattern, at full speed, with a
// pause after each (a slow display), or at a byte rate (a slow link), and can
// be held (it stops reading, as a stopped process would). It notes each
// frame's number, a hash of its bytes, and when its first and last bytes came.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

struct Seen {
  unsigned number;
  std::size_t hash;
  std::chrono::steady_clock::time_point firstByte;
  std::chrono::steady_clock::time_point at;  // the last byte
};

// A connection made already, which the reader takes over and closes.
struct Connected {
  int fd;
};

struct ReaderPace {
  std::chrono::milliseconds pause{0};  // after each frame
  double bytesPerSecond = 0;           // 0: as fast as they come
  bool hashes = true;  // a hash of every frame's bytes: a slow reader under the sanitizers
  // A live test's frames (drawNumberedFrame): a frame whose lower numbers are
  // not all its top one's is torn too.
  bool wholePictures = false;
};

// A reader that keeps no hash of each frame, for a live stream: one slowed
// by the sanitizers would miss frames. wholePictures: as in ReaderPace.
ReaderPace quickPace(bool wholePictures = false);

class Reader {
 public:
  // A loopback connection to port.
  explicit Reader(int port, ReaderPace pace = {});
  explicit Reader(Connected connection, ReaderPace pace = {});
  ~Reader() { stop(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void hold(bool held) { held_ = held; }

  // Leaves: the connection is closed.
  void stop();

  std::vector<Seen> seen() const;
  // When each frame's last byte came, torn ones too: a viewer's picture
  // that moves on, whether or not its number can be read.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const;
  std::size_t count() const;
  // The number of the frame it took last, or -1.
  long long newest() const { return newest_; }
  bool ended() const { return ended_; }
  // Frames without a readable frame number, or not whole (wholePictures).
  std::size_t torn() const { return torn_; }

 private:
  void run();
  // The next frame whole into frame, at the pace's byte rate since start
  // (taken: the bytes so far), and when its first byte came; false once the
  // connection ends.
  bool readFrame(std::vector<unsigned char>& frame, std::chrono::steady_clock::time_point start,
                 double& taken, std::chrono::steady_clock::time_point& firstByte);
  // A whole frame noted as seen, or counted torn (false).
  bool note(const std::vector<unsigned char>& frame,
            std::chrono::steady_clock::time_point firstByte);

  const int fd_;
  const ReaderPace pace_;
  std::atomic<bool> held_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::size_t> torn_{0};
  std::atomic<long long> newest_{-1};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::chrono::steady_clock::time_point> arrived_;
  std::thread thread_;
};

// Waits until the reader has taken count frames; false if it ended first.
bool waitForFrames(const Reader& reader, std::size_t count);
// Waits until the reader has had a frame at or after when.
bool waitForFrameAfter(const Reader& reader, std::chrono::steady_clock::time_point when);
// What the reader took between from and from + length: the frames, and the
// frame numbers that it was not sent between the first and the last of them.
// A numbered source's skips say whether a viewer was held back, where a rate
// would also say how loaded the machine was.
struct FramesIn {
  std::size_t frames = 0;
  std::size_t skipped = 0;
};
FramesIn framesIn(const std::vector<Seen>& seen, std::chrono::steady_clock::time_point from,
                  std::chrono::steady_clock::duration length);
