// The clients' end: GStreamer's multi-client sink (multifdsink), which keeps
// the stream back to its latest keyframe and starts each new client there,
// after the stream's header. Each client has a queue of its own in it,
// bounded in the relay's seconds: past the soft bound a client is moved on to
// a newer keyframe, past the hard one it is let go. The relay hands it connections that it
// accepted, and hears of each one that the sink let go.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class ClientSink {
 public:
  // Why the sink let a client go.
  enum class Reason { kClosed, kTooSlow, kFailed, kStopped, kDropped };
  struct Gone {
    int fd = -1;  // closed already; for the relay to find the client by
    Reason reason = Reason::kClosed;
    std::uint64_t bytesSent = 0;
  };
  struct Stats {
    bool known = false;
    std::uint64_t bytesSent = 0;
    std::uint64_t skipped = 0;  // buffers that it was moved on past
  };

  // wake: called (on a streaming thread) once a client has gone.
  explicit ClientSink(std::function<void()> wake);
  ~ClientSink();
  ClientSink(const ClientSink&) = delete;
  ClientSink& operator=(const ClientSink&) = delete;

  bool start(std::string& why);

  // A chunk of the stream and its caps (on the muxer's thread); not the callee's.
  void push(GstBuffer* chunk, GstCaps* caps);

  // A connection to serve; the sink owns it from here.
  void add(int fd);

  // How far behind the newest chunk a client may fall, in seconds, before it
  // is moved on (soft) or let go (hard).
  void setBounds(double softS, double hardS);
  // Lets a client go; takeGone() then has it, as kDropped.
  void drop(int fd);

  Stats stats(int fd) const;
  // The clients let go since the last call.
  std::vector<Gone> takeGone();
  // What went wrong inside; empty while it runs.
  std::string problem();

 private:
  static void onRemoved(GstElement* sink, int fd, int status, gpointer self);
  static void onFdRemoved(GstElement* sink, int fd, gpointer self);

  const std::function<void()> wake_;
  GstElement* pipeline_ = nullptr;
  GstElement* input_ = nullptr;
  GstElement* sink_ = nullptr;
  GstCaps* caps_ = nullptr;  // the muxer thread's alone
  mutable std::mutex mutex_;
  std::map<int, Gone> leaving_;   // told removed, descriptor not yet given back
  std::map<int, bool> dropping_;  // let go by drop()
  std::vector<Gone> gone_;
};
