// The frame server's run. start() opens the source (or, for a live one, makes
// its opener), the frame log and the listening socket, and says where it
// listens. run() starts the threads (the acceptor, a worker for each slot,
// and the producer that fills the feed) and then keeps one loop, which
// sleeps until the next thing is due or comes:
//   a stop signal                 every connection ends with its line, exit 0
//   the source's end              once each viewer has had its end
//   a change in the connections   for the idle exit and the source's end
//   the status tick               the status, and the service manager's note
//   the idle exit (--idle-exit)   no viewer for that long: exit 0
//   a change of the source's state  the metrics file (--metrics-file)
// A paced file that is not there yet (--wait-for-source) is its pacer's to
// try again, as a lost live source is its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "descriptor.h"
#include "feed.h"
#include "live/inputs.h"
#include "metrics/outlets.h"
#include "metrics/registry.h"
#include "options.h"
#include "producer.h"
#include "serve/acceptor.h"
#include "serve/session.h"
#include "serve/slot_queue.h"
#include "serve/status.h"
#include "serve/stream_shape.h"
#include "serve/worker.h"
#include "sources/open.h"
#include "sources/pacer.h"
#include "stop.h"

class Server {
 public:
  // shape: each connection's stream.
  Server(Options options, const StreamShape& shape);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Everything before the loop. False on a failure, once its line is said
  // (exit 1).
  bool start();
  // The loop; the exit status.
  int run();

 private:
  using Clock = std::chrono::steady_clock;

  // How often the status is made, and how many of them go to the log: one
  // in ticksPerLog, so that a service manager hears from the server more
  // often than the log does.
  struct Ticks {
    Clock::duration tick;
    int ticksPerLog = 1;
  };
  Ticks statusTicks() const;

  bool openSourceOrItsOpener();
  bool openFrameLog();
  bool openListener();
  void sayListening() const;
  // The paced source's rate, or the live source's ceiling, in words.
  std::string rateText() const;
  void startThreads();

  // What woke the loop: a stop signal's number, or 0.
  int sleepUntil(Clock::time_point wake);
  // The connections as the slot queue counts them; true once the idle exit is due.
  bool idleLongEnough(Clock::time_point now);
  Clock::time_point idleExitAt() const;
  bool sourceEndedForEveryViewer() const;
  void tick(Clock::time_point now);
  void sayStopping(const std::string& line);
  // The threads ended, in order; the exit status.
  int shutDown(bool stopped);

  Options options_;
  const StreamShape& shape_;
  bool live_ = false;
  Stop stop_;
  Descriptor signals_;  // the stop signals
  Descriptor listener_;
  bool givenSocket_ = false;  // the listener is systemd's
  std::FILE* frameLog_ = nullptr;
  Console console_;
  LiveOpener opener_;
  // A paced source, if it opened at the start, until the pacer takes it;
  // otherwise why it did not (with --wait-for-source, the pacer tries again).
  std::unique_ptr<FrameSource> source_;
  std::string sourceMissing_;
  Clock::time_point startedAt_;

  // Before the threads that count in it, so that it outlives them.
  metrics::Registry metrics_;
  std::unique_ptr<FrameFeed> feed_;
  std::unique_ptr<SessionContext> context_;
  std::unique_ptr<SlotQueue> slots_;
  std::unique_ptr<Acceptor> acceptor_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<Producer> producer_;
  Pacer* pacer_ = nullptr;  // the producer, for a paced source
  std::unique_ptr<Status> status_;
  // The endpoint (--metrics) and the file (--metrics-file).
  metrics::Outlets metricsOut_;

  Ticks ticks_;
  Clock::time_point tickAt_;
  Clock::time_point lastTick_;
  Producer::Given lastGiven_;  // by the producer, at the last tick
  int ticksSinceLog_ = 0;
  // For the idle exit: since when no connection has been open, if none is.
  std::optional<Clock::time_point> idleSince_;
  std::int64_t openedSeen_ = 0;
};

// A frame server's main, once its command line is parsed: --help, the source
// read from its file, the checks of the source, and then the run; the exit
// status. help is the text of --help.
int runServer(Parsed parsed, Options options, const Problem& problem, const std::string& help,
              const StreamShape& shape);
