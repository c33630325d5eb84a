// The frame server's metrics from the outside: its endpoint's answers on the
// wire, the text that promtool passes, its file (whole at every read,
// readable by all, left at the exit with the counters), a scraper that says
// nothing, --allow, the values true to what the server did and said in its
// lines, and its lines' priorities where standard error is the journal.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/metrics_client.h"
#include "support/process.h"
#include "support/reader.h"
#include "support/server_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs the real server as a child process and holds its accounts of itself against each other: the
// samples scraped from its endpoint, the metrics file, and the lines on its standard error. Most
// cases start a Watched, which blocks until the endpoint's address has been announced, then put
// Readers or raw sockets on the viewers' port and scrape the other one. Totals are compared with
// the lines only once the viewers have left, because the counts that summed() adds up stand in the
// lines of viewers that are gone.
constexpr std::size_t kFrameBytes = std::size_t{960} * 540 * 3;

// A server with its endpoint on a free loopback port; port 0 when it has none.
struct Watched {
  // A server that does not announce its endpoint within 30 s leaves port at 0 instead of failing
  // here, so each test asserts on port first and prints err() to show why.
  explicit Watched(std::vector<std::string> args, const std::function<void()>& inChild = {}) {
    args.insert(args.begin(), {"--metrics", "127.0.0.1:0"});
    server = std::make_unique<ServerProcess>(args, ServerProcess::Status::kQuiet, std::string(),
                                             "/dev/null", inChild);
    // The wait includes the line's end, so the port's digits have all arrived before metricsPort
    // reads them.
    if (server->process().waitForErr("/metrics\n", seconds(30))) {
      port = metricsPort(server->process());
    }
  }
  std::string err() const { return server->process().err(); }
  std::unique_ptr<ServerProcess> server;
  int port = 0;
};

// The sum of the counts before "what" in the server's lines of viewers that
// have left: "..., 12 frames sent, 3 skipped, ...".
long long summed(const std::string& err, const std::string& what) {
  long long total = 0;
  // The space puts each match right behind the number's last digit, which is where the walk back
  // starts.
  const std::string after = " " + what;
  for (std::size_t at = err.find(after); at != std::string::npos; at = err.find(after, at + 1)) {
    std::size_t digits = at;
    // Walks back from the match to the number's first digit. In "12 frames sent, 3 skipped" the
    // match for "skipped" is the space after the 3, so only "3" is taken. The cast matters because
    // isdigit is undefined for a negative char.
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(err[digits - 1])) != 0) {
      --digits;
    }
    // A match with no digit in front of it adds nothing to the total.
    if (digits < at) {
      total += std::atoll(err.substr(digits, at - digits).c_str());
    }
  }
  return total;
}

// A folder that cannot be opened gives an empty list, just as an empty one does. The names come in
// readdir's order, which is not sorted, so a comparison with more than one name would have to sort
// them first.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  while (const dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  if (dir != nullptr) {
    closedir(dir);
  }
  return names;
}

// The pointers are borrowed: a request built at run time, such as the oversized one below, must
// outlive the table that points to it.
struct Asked {
  const char* request;
  const char* statusLine;
  const char* header;  // a header that the answer must have, or ""
};

TEST(Metrics, TheEndpointAnswersEachRequestOnTheWireAsHttpHasIt) {
  Watched watched({});
  ASSERT_NE(watched.port, 0) << watched.err();
  // The header is never ended by a blank line, so the 431 has to come from the size alone: a
  // server that waited for the request's end would not answer.
  const std::string big = "GET /metrics HTTP/1.1\r\nX-Long: " + std::string(9000, 'a');
  const std::vector<Asked> table{
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK",
       "Content-Type: text/plain; version=0.0.4; charset=utf-8"},
      {"GET /metrics?name[]=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "Connection: close"},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"GET /metrics/more HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "Allow: GET"},
      {"DELETE /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Allow: GET"},
      {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {big.c_str(), "HTTP/1.1 431 Request Header Fields Too Large", ""},
  };
  for (const Asked& asked : table) {
    const std::string answer = askEndpoint(watched.port, asked.request);
    // An answer without a line end makes find return npos, so the whole answer is compared and an
    // empty one fails here.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), asked.statusLine)
        << std::string(asked.request).substr(0, 40);
    // The line end after the header makes its value match to the last character. For a row with ""
    // only the line end is searched for, which an answer with a status line has anyway.
    EXPECT_NE(answer.find(std::string(asked.header) + "\r\n"), std::string::npos)
        << std::string(asked.request).substr(0, 40) << "\n"
        << answer.substr(0, 300);
    const auto body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << answer;
    // The body starts 4 bytes after the position found, past the blank line's "\r\n\r\n". With the
    // blank line at 150 in an answer of 254 bytes, the length must be 254 - 150 - 4 = 100. This
    // holds for the error answers as well as for the 200s.
    const std::string length =
        "Content-Length: " + std::to_string(answer.size() - body - 4) + "\r\n";
    EXPECT_NE(answer.find(length), std::string::npos) << answer.substr(0, 300);
  }
}

TEST(Metrics, TheEndpointAndTheFilePassPromtoolWithEverySeriesFromTheStart) {
  const std::string folder = temporaryFolder("metrics");
  const std::string file = folder + "/frame-server.prom";
  Watched watched({"--metrics-file", file});
  ASSERT_NE(watched.port, 0) << watched.err();
  const std::string scraped = scrape(watched.port);
  ASSERT_FALSE(scraped.empty());
  EXPECT_EQ(promtoolProblems(scraped), "") << scraped;
  const std::string written = readFile(file);
  EXPECT_EQ(promtoolProblems(written), "") << written;
  // node exporter has process metrics of its own by these names: not in the file.
  EXPECT_EQ(written.find("process_"), std::string::npos) << written;
  const Samples samples = samplesOf(scraped);
  // No viewer has connected yet, so the viewers' counters, labelled ones included, have to be
  // present at zero instead of appearing with their first event.
  for (const char* series : {"frame_server_build_info{version=\"1.0.0\"}",
                             "frame_server_running",
                             "frame_server_source_up",
                             "frame_server_source_state{state=\"live\"}",
                             "frame_server_source_state{state=\"waiting_for_keyframe\"}",
                             "frame_server_source_state{state=\"lost\"}",
                             "frame_server_source_state{state=\"login_refused\"}",
                             "frame_server_source_state{state=\"frozen\"}",
                             "frame_server_source_state{state=\"ended\"}",
                             "frame_server_source_opens_total",
                             "frame_server_source_losses_total",
                             "frame_server_source_frames_total",
                             "frame_server_source_damaged_frames_total",
                             "frame_server_source_received_bytes_total",
                             "frame_server_viewers",
                             "frame_server_viewers_waiting",
                             "frame_server_viewer_connections_total",
                             "frame_server_viewer_refusals_total{reason=\"not_allowed\"}",
                             "frame_server_viewer_disconnects_total{reason=\"dropped\"}",
                             "frame_server_viewer_frames_sent_total",
                             "frame_server_viewer_frames_skipped_total",
                             "frame_server_viewer_sent_bytes_total",
                             "frame_server_viewer_first_frame_seconds_bucket{le=\"+Inf\"}",
                             "frame_server_viewer_first_frame_seconds_count",
                             "frame_server_viewer_frame_age_seconds_sum",
                             "process_cpu_seconds_total",
                             "process_resident_memory_bytes",
                             "process_open_fds",
                             "process_start_time_seconds"}) {
    // Zero passes: this asks whether the series is there, and the lines below ask for particular
    // values.
    EXPECT_GE(valueOf(samples, series), 0) << series << " is missing:\n" << scraped;
  }
  EXPECT_EQ(valueOf(samples, "frame_server_running"), 1);
  EXPECT_EQ(valueOf(samples, "frame_server_source_up"), 1);
  EXPECT_EQ(valueOf(samples, "frame_server_source_state{state=\"live\"}"), 1);
  // The bound also catches a wrong unit: 50 MB given in kilobytes would be about 50,000, far below
  // a million.
  EXPECT_GT(valueOf(samples, "process_resident_memory_bytes"), 1e6);
  const double started = valueOf(samples, "process_start_time_seconds");
  // The value must be in seconds since the Unix epoch. One counted from the machine's boot would
  // be off by far more than these ten minutes.
  EXPECT_LT(std::abs(started - static_cast<double>(time(nullptr))), 600) << started;
  // The server writes its file once more as it stops, so it has to be gone before the file is
  // removed. Otherwise the file could come back and rmdir would fail on a folder that is not
  // empty.
  watched.server->process().signal(SIGTERM);
  watched.server->process().waitForExit(seconds(30));
  std::remove(file.c_str());
  rmdir(folder.c_str());
}

TEST(Metrics, ASilentOrSlowScraperDelaysNoViewerAndNoOtherScrape) {
  Watched watched({"--fps", "30"});
  ASSERT_NE(watched.port, 0) << watched.err();
  // One connects and says nothing; another sends half a request and stops.
  const int silent = connectTo(watched.port);
  const int slow = connectTo(watched.port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(slow, 0);
  // Eight bytes that break off inside the path, so there is no request to answer yet. MSG_NOSIGNAL
  // turns a connection already closed into an error here, where SIGPIPE would end the whole test
  // program.
  ASSERT_EQ(send(slow, "GET /met", 8, MSG_NOSIGNAL), 8);
  Reader viewer(watched.server->port());
  // Thirty frames at 30 a second keep the stream going for about a second while both idle scrapers
  // are still connected.
  ASSERT_TRUE(waitForFrames(viewer, 30)) << watched.err();
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(scrape(watched.port).empty()) << "scrape " << i << " went unanswered";
  }
  viewer.stop();
  // Both are closed by the server once their time is up.
  for (const int fd : {silent, slow}) {
    // A close by the peer makes the socket readable, so poll returns 1 for it, and the recv below
    // gives 0 for an orderly end. Bytes sent as an answer would give 1, and a reset -1; both fail.
    pollfd wait{fd, POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 60000), 1) << "a scraper that said nothing was never closed";
    char byte = 0;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    close(fd);
  }
}

TEST(Metrics, TheFileIsWholeAtEveryReadReadableByAllAndAtTheExitKeepsItsCounters) {
  const std::string folder = temporaryFolder("metrics");
  const std::string file = folder + "/frame-server.prom";
  // The service's UMask=0077, which the file must not take.
  Watched watched({"--metrics-file", file, "--status-every", "0.1"}, [] { umask(077); });
  ASSERT_NE(watched.port, 0) << watched.err();
  {
    // The inner block ends this viewer before the server is stopped, so that it leaves by itself
    // and the final file can be held against its line.
    Reader viewer(watched.server->port());
    ASSERT_TRUE(waitForFrames(viewer, 10));
    // No file has inode 0, so the first read always counts as a replacement; the two asked for
    // after the loop therefore mean at least one change seen while reading.
    ino_t last = 0;
    int replaced = 0;
    // With a write every 0.1 s, twenty replacements take about 2 s. The limit of 2000 reads ends
    // the loop when the file stops changing.
    for (int read = 0; read < 2000 && replaced < 20; ++read) {
      struct stat info {};
      // The path has to exist at every look, which holds only if a finished file is moved over the
      // old one. Removing the old one first would leave a gap that this hits.
      ASSERT_EQ(stat(file.c_str(), &info), 0);
      // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
      // so the mode must be exactly 0644. Under umask 077 a plain create would end up as 0600.
      EXPECT_EQ(info.st_mode & 07777, 0644U);
      replaced += info.st_ino != last ? 1 : 0;
      last = info.st_ino;
      // This read may get a newer file than the stat above did. That does no harm, since mode and
      // text are checked separately.
      const std::string text = readFile(file);
      // The first family at position 0, a late series and a final line end together show a file
      // that is not cut short. The two searches also make sure that the text is not empty before
      // back() is called.
      ASSERT_EQ(text.rfind("# HELP frame_server_build_info ", 0), 0U) << text.substr(0, 200);
      ASSERT_NE(text.find("\nframe_server_viewer_frame_age_seconds_count "), std::string::npos)
          << text;
      ASSERT_EQ(text.back(), '\n');
      usleep(1000);
    }
    EXPECT_GE(replaced, 2) << "the file was not written at each status";
  }
  // The viewer's closing line must be out before the signal: it shows that the viewer left by
  // itself, and it carries the count that summed() reads below.
  ASSERT_TRUE(watched.server->process().waitForErr(" skipped, ", seconds(30)));
  watched.server->process().signal(SIGTERM);
  // Only after the exit is the file final; read earlier, it could still say that the server is
  // running.
  ASSERT_TRUE(watched.server->process().waitForExit(seconds(30)).has_value());
  const std::string text = readFile(file);
  EXPECT_EQ(promtoolProblems(text), "") << text;
  const Samples samples = samplesOf(text);
  EXPECT_EQ(valueOf(samples, "frame_server_running"), 0);
  EXPECT_EQ(valueOf(samples, "frame_server_viewers"), 0);
  EXPECT_EQ(valueOf(samples, "frame_server_source_up"), 0);
  EXPECT_EQ(valueOf(samples, "frame_server_viewer_connections_total"), 1);
  EXPECT_EQ(valueOf(samples, "frame_server_viewer_frames_sent_total"),
            summed(watched.err(), "frames sent"))
      << watched.err();
  // Without a lower bound, the equality above would also hold with zero on both sides.
  EXPECT_GE(valueOf(samples, "frame_server_viewer_frames_sent_total"), 10);
  // Nothing but the file is left in its folder.
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"frame-server.prom"});
  std::remove(file.c_str());
  rmdir(folder.c_str());
}

TEST(Metrics, AllowAppliesToTheEndpointAsToViewers) {
  Watched open({"--allow", "127.0.0.1"});
  ASSERT_NE(open.port, 0) << open.err();
  EXPECT_FALSE(scrape(open.port).empty());
  // Beyond this machine with no --allow, a warning says who may read them.
  ServerProcess everyone({"--metrics", "0.0.0.0:0"});
  EXPECT_TRUE(everyone.process().waitForErr(" may read the metrics; to limit who may, give --allow",
                                            seconds(30)))
      << everyone.process().err();
  auto shut = std::make_unique<ServerProcess>(
      std::vector<std::string>{"--metrics", "127.0.0.1:0", "--allow", "192.0.2.0/24"});
  ASSERT_TRUE(shut->process().waitForErr("/metrics\n", seconds(30))) << shut->process().err();
  const int port = metricsPort(shut->process());
  EXPECT_EQ(askEndpoint(port, "GET /metrics HTTP/1.1\r\n\r\n"), "")
      << "a host that --allow leaves out was answered";
  EXPECT_TRUE(shut->process().waitForErr(
      "127.0.0.1: a metrics scrape refused, not an address that --allow lets in", seconds(30)))
      << shut->process().err();
}

TEST(Metrics, AMetricsAddressThatCannotBeHadIsSaidAndExitsOne) {
  // This server keeps its port until the test ends, so the second one is certain to find it taken.
  ServerProcess first({"--metrics", "127.0.0.1:0"});
  ASSERT_TRUE(first.process().waitForErr("/metrics\n", seconds(30)));
  const std::string port = std::to_string(metricsPort(first.process()));
  // With --port 0 the viewers' port cannot collide, which leaves the metrics address as the one
  // that is in use.
  Process second(binaryPath("tools/frame-server/frame-server"),
                 {"--port", "0", "--metrics", "127.0.0.1:" + port});
  const auto status = second.waitForExit(seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(second.err().find("frame-server: cannot listen for metrics on 127.0.0.1:" + port +
                              ": Address already in use\n"),
            std::string::npos)
      << second.err();
  // A port without an address is an error in the command line, so the status is 2, where an
  // address that cannot be had gives 1. The whole of standard error is compared, so nothing else
  // may be written.
  Process bad(binaryPath("tools/frame-server/frame-server"), {"--metrics", "9464"});
  const auto badStatus = bad.waitForExit(seconds(30));
  ASSERT_TRUE(badStatus.has_value());
  EXPECT_EQ(WEXITSTATUS(*badStatus), 2);
  EXPECT_EQ(bad.err(),
            "frame-server: bad value '9464' for --metrics: an IPv4 address and a port, as in "
            "127.0.0.1:9464 is needed (see frame-server --help)\n");
}

// The values follow what the server does, and agree with its own lines.
TEST(Metrics, TheViewersCountsFramesAndFirstFramesAreWhatTheServerDid) {
  Watched watched({"--max-viewers", "1", "--fps", "30"});
  ASSERT_NE(watched.port, 0) << watched.err();
  // Held by pointer so that each viewer can be made to leave at a chosen moment, by reset().
  auto streaming = std::make_unique<Reader>(watched.server->port());
  ASSERT_TRUE(waitForFrames(*streaming, 5));
  // A second viewer waits for the one slot; one that sends a wrong request is refused.
  auto waiting = std::make_unique<Reader>(watched.server->port());
  const int wrong = connectTo(watched.server->port());
  ASSERT_EQ(send(wrong, "xy", 2, MSG_NOSIGNAL), 2);
  // Neither the queued viewer nor the refusal shows up at the instant of connecting, so both are
  // polled for in the same scrape before exact values are checked.
  ASSERT_TRUE(pollUntil(
      [&] {
        const Samples now = samplesOf(scrape(watched.port));
        return valueOf(now, "frame_server_viewers_waiting") == 1 &&
               valueOf(now, "frame_server_viewer_refusals_total{reason=\"bad_request\"}") == 1;
      },
      seconds(30)))
      << scrape(watched.port);
  Samples now = samplesOf(scrape(watched.port));
  EXPECT_EQ(valueOf(now, "frame_server_viewers"), 1);
  // The three are the viewer that streams, the one that waits and the one refused. The connection
  // total takes in all of them, while frame_server_viewers counts only the one that streams.
  EXPECT_EQ(valueOf(now, "frame_server_viewer_connections_total"), 3);
  close(wrong);
  // The first leaves: the second streams.
  streaming.reset();
  ASSERT_TRUE(waitForFrames(*waiting, 5));
  waiting.reset();
  // Both accounts must have settled before they are compared: the lines of the connections are
  // written, and the next poll sees the number of viewers back at 0.
  ASSERT_TRUE(pollUntil([&] { return connectionLines(watched.err()) >= 3; }, seconds(30)))
      << watched.err();
  ASSERT_TRUE(pollUntil(
      [&] { return valueOf(samplesOf(scrape(watched.port)), "frame_server_viewers") == 0; },
      seconds(30)));
  now = samplesOf(scrape(watched.port));
  const std::string err = watched.err();
  const double sent = valueOf(now, "frame_server_viewer_frames_sent_total");
  EXPECT_EQ(sent, summed(err, "frames sent")) << err;
  EXPECT_EQ(valueOf(now, "frame_server_viewer_frames_skipped_total"), summed(err, "skipped"))
      << err;
  // Whole frames, and of each viewer that left, what it had of its last.
  EXPECT_GE(valueOf(now, "frame_server_viewer_sent_bytes_total"), sent * kFrameBytes);
  // Each of the two viewers may have left in the middle of a frame, which adds less than one whole
  // frame apiece. With 12 frames sent, the bytes lie from 12 * 1,555,200 = 18,662,400 up to, but
  // not including, 14 * 1,555,200 = 21,772,800.
  EXPECT_LT(valueOf(now, "frame_server_viewer_sent_bytes_total"), (sent + 2) * kFrameBytes);
  // The refused connection is not among these: its end is counted under the refusals.
  EXPECT_EQ(valueOf(now, "frame_server_viewer_disconnects_total{reason=\"client_left\"}"), 2);
  EXPECT_EQ(valueOf(now, "frame_server_viewer_first_frame_seconds_count"), 2);
  EXPECT_EQ(valueOf(now, "frame_server_viewer_frame_age_seconds_count"), sent);
  // This holds because the single slot made the viewers take turns. Two streaming at once could be
  // sent the same source frame, and the sum could then exceed the source's count.
  EXPECT_GE(valueOf(now, "frame_server_source_frames_total"), sent);
  // The change from one viewer to the next must not open the source again.
  EXPECT_EQ(valueOf(now, "frame_server_source_opens_total"), 1);
  // The second waited for the first to leave: its first frame came later.
  EXPECT_GT(valueOf(now, "frame_server_viewer_first_frame_seconds_sum"), 0);
}

TEST(Metrics, AViewerThatStartedTheServerOnDemandIsTimedThroughTheStart) {
  // A socket from systemd: the server starts at the viewer's connection, and
  // that viewer's wait for its first frame counts from its connection, not
  // from the accept once the server is up.
  const std::string folder = temporaryFolder("metrics");
  const std::string file = folder + "/frame-server.prom";
  auto server = ServerProcess::fromSystemd({"--metrics-file", file, "--status-every", "0.2"});
  ASSERT_NE(server->port(), 0) << server->process().err();
  // Taken before the connection is made, so that the waited time covers all of the server's own
  // measurement and can serve as its upper bound.
  const auto asked = std::chrono::steady_clock::now();
  Reader viewer(server->port());
  ASSERT_TRUE(waitForFrames(viewer, 1)) << server->process().err();
  const double waited = std::chrono::duration<double>(viewer.seen()[0].at - asked).count();
  // The line end keeps a count of 10 or more from matching as 1.
  const std::string counted = "frame_server_viewer_first_frame_seconds_count 1\n";
  // The file is rewritten only every 0.2 s, so the count can appear there some time after the
  // viewer already has its frame.
  ASSERT_TRUE(
      pollUntil([&] { return readFile(file).find(counted) != std::string::npos; }, seconds(60)))
      << readFile(file) << server->process().err();
  // With a count of exactly 1, the histogram's sum is this one viewer's time.
  const double recorded =
      valueOf(samplesOf(readFile(file)), "frame_server_viewer_first_frame_seconds_sum");
  // The kernel notes when the connection came to its clock's tick, a few ms.
  EXPECT_LE(recorded, waited + 0.05);
  // The start (its libraries' loading) is most of the wait.
  EXPECT_GE(recorded, waited / 2) << "the first frame was timed from the accept alone";
  viewer.stop();
  server->process().signal(SIGTERM);
  server->process().waitForExit(seconds(30));
  std::remove(file.c_str());
  rmdir(folder.c_str());
}

// Where standard error is the journal and no journal takes the lines with
// their fields (no journald here), each line has its priority in front.
TEST(Journal, WhereStandardErrorIsTheJournalEachLineHasItsPriority) {
  if (journalRuns()) {
    GTEST_SKIP() << "a journal runs here: its lines go there, with their fields "
                    "(the service test reads them with journalctl)";
  }
  // Standard error is a file of the test's, which JOURNAL_STREAM names.
  const std::string log = temporaryFile("journal-stream");
  const JournalStream stream = journalStreamTo(log);
  ASSERT_FALSE(stream.variable.empty());
  Process server(binaryPath("tools/frame-server/frame-server"),
                 {"--port", "0", "--quiet", "--allow", "192.0.2.1/24", "--bind", "0.0.0.0"},
                 {stream.variable}, "/dev/null", stream.inChild);
  ASSERT_TRUE(pollUntil([&] { return readFile(log).find("listening on") != std::string::npos; },
                        seconds(30)))
      << readFile(log) << server.err();
  const std::string listening = readFile(log);
  const int port =
      std::atoi(listening.c_str() + listening.find(':', listening.find("0.0.0.0")) + 1);
  view(port);
  // In syslog's numbering 4 is a warning and 6 is information. A refusal is the former, the line
  // about listening the latter.
  const std::string refused = "<4>frame-server: 127.0.0.1:";
  ASSERT_TRUE(
      pollUntil([&] { return readFile(log).find(refused) != std::string::npos; }, seconds(30)))
      << readFile(log);
  const std::string err = readFile(log);
  std::remove(log.c_str());
  // Position 0 means that nothing is written ahead of this line, not even one without a priority.
  EXPECT_EQ(err.rfind("<6>frame-server: listening on 0.0.0.0:", 0), 0U) << err;
  EXPECT_NE(err.find("\n<4>frame-server: warning: "), std::string::npos) << err;
  EXPECT_NE(err.find("refused, not an address that --allow lets in\n"), std::string::npos) << err;
  std::istringstream lines(err);
  // Goes through the whole log, so that a line of a kind not looked for above cannot slip by
  // without its priority.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(hasPriority(line, "frame-server")) << line;
  }
}

}  // namespace
