/*
 * Turns one camera URL into a series of whole video pictures for a callback. start() builds the
 * source, the appsink and, except for RTSP, a demuxer; the rest of the chain is linked later, when
 * a pad appears and onPadAdded calls linkPad. From there a depayloader (RTP) and a parser lead to
 * the appsink, while other pads end in a fakesink. pull(), on the reader's own thread, takes
 * samples from the appsink and joins the pieces of a picture before handing it on. Failures come
 * from two places, the pipeline's bus and problem_, which the mutex guards, and running() looks at
 * both.
 */
#include "source_reader.h"

#include <gst/app/gstappsink.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace {

// rtspsrc's lower transports (GstRTSPLowerTrans).
constexpr int kRtspOverUdp = 1;
constexpr int kRtspOverTcp = 4;
// A multicast stream's bursts are held by the kernel until they are read.
constexpr int kUdpReceiveBuffer = 4 * 1024 * 1024;
// A picture's untimed pieces come from the parser at once, one after another.
constexpr GstClockTime kPiecesGap = 3 * GST_MSECOND;
// A wait for the next picture, so that the thread sees a stop.
constexpr GstClockTime kIdleWait = 100 * GST_MSECOND;

// FFmpeg's SRT URLs (the frame server's) give latency= in microseconds, and
// GStreamer's in milliseconds: the same URL means the same on both.
std::string srtUri(const std::string& url) {
  // Only the latency parameter is rewritten, the others are copied in their order:
  // "?latency=120000&mode=caller" becomes "?latency=120&mode=caller".
  const std::size_t query = url.find('?');
  if (query == std::string::npos) {
    return url;
  }
  std::string out = url.substr(0, query + 1);
  std::size_t from = query + 1;
  while (from <= url.size()) {
    // Without a further '&', find gives npos and min makes it the URL's end; from then becomes
    // size + 1, which ends the loop.
    const std::size_t end = std::min(url.find('&', from), url.size());
    std::string parameter = url.substr(from, end - from);
    if (parameter.rfind("latency=", 0) == 0) {
      const long long micro = std::atoll(parameter.c_str() + std::strlen("latency="));
      // Whole division would make 0 of anything under 1000 microseconds, so 500 becomes 1
      // millisecond rather than none.
      parameter = "latency=" + std::to_string(std::max(1LL, micro / 1000));
    }
    out += parameter + (end < url.size() ? "&" : "");
    from = end + 1;
  }
  return out;
}

// udpsrc takes udp://ADDRESS:PORT alone.
std::string udpUri(const std::string& url) {
  return url.substr(0, url.find_first_of("?#/", url.find("://") + 3));
}

// Null means that the relay does not carry this type; linkPictures then refuses the pad.
const char* parserFor(const char* name) {
  if (std::strcmp(name, "video/x-h264") == 0) {
    return "h264parse";
  }
  if (std::strcmp(name, "video/x-h265") == 0) {
    return "h265parse";
  }
  if (std::strcmp(name, "video/mpeg") == 0) {
    return "mpegvideoparse";
  }
  return nullptr;
}

// The encoding name is compared without regard to case. Null makes linkRtp refuse the stream.
const char* depayloaderFor(const char* encoding) {
  static const char* const kDepayloaders[][2] = {{"H264", "rtph264depay"},
                                                 {"H265", "rtph265depay"},
                                                 {"MPV", "rtpmpvdepay"},
                                                 {"MP2T", "rtpmp2tdepay"}};
  for (const auto& entry : kDepayloaders) {
    if (g_ascii_strcasecmp(entry[0], encoding) == 0) {
      return entry[1];
    }
  }
  return nullptr;
}

// Where each NAL unit of an Annex B picture starts (its header byte), and
// where it ends.
std::vector<std::pair<std::size_t, std::size_t>> nalUnits(const guint8* data, std::size_t size) {
  // Each unit is first taken to reach the end of the data and is cut short when the next start
  // code is found. For 00 00 01 09 F0 00 00 00 01 65 the first unit is 3 to 5, since the zero at 5
  // belongs to the next start code, and the second is 9 to 10.
  std::vector<std::pair<std::size_t, std::size_t>> units;
  for (std::size_t i = 0; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (!units.empty()) {
        // The end of the one before: its trailing zero of a four-byte start code left out.
        units.back().second = i > 0 && data[i - 1] == 0 ? i - 1 : i;
      }
      units.emplace_back(i + 3, size);
      i += 2;
    }
  }
  return units;
}

// Some cameras (rtph264pay config-interval=-1 among them) send the parameter
// sets before every slice of a keyframe, not only before the picture. To the
// depayloader and the parser each such slice is a picture of its own, which
// the parser hands over untimed, with a delimiter and the parameter sets
// before it; put back into its picture, it goes without them.
GstBuffer* withoutLeadingParameterSets(GstBuffer* piece, bool hevc) {
  // Each way out returns a reference that the caller owns, be it the piece itself or a shortened
  // buffer, so pull() can give it away without asking which.
  GstMapInfo map;
  if (gst_buffer_map(piece, &map, GST_MAP_READ) == FALSE) {
    return gst_buffer_ref(piece);
  }
  std::size_t from = 0;
  for (const auto& unit : nalUnits(map.data, map.size)) {
    // H.264 keeps the type in the low five bits (0x67 gives 7), H.265 in the six bits above the
    // lowest (0x40 gives 32).
    const int type = hevc ? (map.data[unit.first] >> 1) & 0x3f : map.data[unit.first] & 0x1f;
    // A delimiter or a parameter set (H.265: 35, 32 to 34; H.264: 9, 7, 8).
    const bool leading =
        hevc ? type == 35 || (type >= 32 && type <= 34) : type == 9 || type == 7 || type == 8;
    if (!leading) {
      // The cut goes before the start code, not at the header byte, so that the joined picture
      // stays valid Annex B: four bytes back if a zero precedes the three-byte code, otherwise
      // three.
      from = unit.first >= 4 && map.data[unit.first - 4] == 0 ? unit.first - 4 : unit.first - 3;
      break;
    }
  }
  gst_buffer_unmap(piece, &map);
  // from is also 0 where no other unit was found: a piece of nothing but parameter sets is kept
  // whole.
  return from == 0 ? gst_buffer_ref(piece)
                   : gst_buffer_copy_region(piece, GST_BUFFER_COPY_MEMORY, from,
                                            gst_buffer_get_size(piece) - from);
}

}  // namespace

// The settings are held by reference, so they must outlive the reader.
SourceReader::SourceReader(const RelaySettings& settings, OnPicture onPicture)
    : settings_(settings), onPicture_(std::move(onPicture)) {}

// The order matters. stopping_ comes first so that pull() leaves its loop; the NULL state ends the
// streaming threads, which call back into this object, and wakes a waiting pull. The pipeline is
// released only after the join, because it owns the sink that the thread reads.
SourceReader::~SourceReader() {
  stopping_ = true;
  if (pipeline_ != nullptr) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  if (pipeline_ != nullptr) {
    gst_object_unref(pipeline_);
  }
}

// The new element belongs to nobody until start() adds it to the pipeline. Null means that it
// could not be made.
GstElement* SourceReader::sourceElement(std::string& why) const {
  const std::string& url = settings_.source;
  GstElement* source = nullptr;
  switch (schemeOf(url)) {
    case Scheme::kUdp:
      source = makeElement("udpsrc", why);
      if (source != nullptr) {
        g_object_set(source, "uri", udpUri(url).c_str(), "buffer-size", kUdpReceiveBuffer, nullptr);
      }
      break;
    case Scheme::kSrt:
      source = makeElement("srtsrc", why);
      if (source != nullptr) {
        g_object_set(source, "uri", srtUri(url).c_str(), nullptr);
      }
      break;
    case Scheme::kHttp:
      source = makeElement("souphttpsrc", why);
      if (source != nullptr) {
        g_object_set(source, "location", url.c_str(), "is-live", TRUE, nullptr);
      }
      break;
    case Scheme::kRtsp:
      source = makeElement("rtspsrc", why);
      if (source != nullptr) {
        // Every transport setting other than "udp" comes out as TCP.
        g_object_set(source, "location", url.c_str(), "latency", 0, "buffer-mode", 0, "protocols",
                     settings_.rtspTransport == "udp" ? kRtspOverUdp : kRtspOverTcp, nullptr);
      }
      break;
  }
  return source;
}

// After a false return, whatever was already built stays in pipeline_ and goes with the
// destructor.
bool SourceReader::start(std::string& why) {
  GstElement* source = sourceElement(why);
  if (source == nullptr) {
    return false;
  }
  pipeline_ = gst_pipeline_new("source");
  gst_bin_add(GST_BIN(pipeline_), source);
  sink_ = makeElement("appsink", why);
  if (sink_ == nullptr) {
    return false;
  }
  // Without sync=FALSE the sink would hold each picture until its time on the clock. With
  // async=FALSE the pipeline's start does not wait for a first buffer at this sink, which is still
  // unlinked.
  g_object_set(sink_, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline_), sink_);
  // rtspsrc makes its pads once it knows the session's streams, so nothing can be linked yet. The
  // other sources have their output from the start and go straight into the demuxer.
  if (schemeOf(settings_.source) == Scheme::kRtsp) {
    g_signal_connect(source, "pad-added", G_CALLBACK(onPadAdded), this);
  } else {
    GstElement* demuxer = makeElement("tsdemux", why);
    if (demuxer == nullptr) {
      return false;
    }
    // Nothing held back: a picture goes on as soon as it is whole.
    g_object_set(demuxer, "latency", 0, nullptr);
    g_signal_connect(demuxer, "pad-added", G_CALLBACK(onPadAdded), this);
    if (!addAndLink(GST_BIN(pipeline_), {source, demuxer})) {
      why = "cannot link the source to its demuxer";
      return false;
    }
  }
  // sink_ must be set before this, as the thread uses it at once; until the sink plays, pull()
  // only sleeps and tries again.
  thread_ = std::thread(&SourceReader::pull, this);
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The bus has the reason.
    bool refused = false;
    // running() puts the bus's error into why. If it finds none, or one without words, the general
    // sentence stands in.
    if (running(why, refused) || why.empty()) {
      why = "the stream could not be opened";
    }
    return false;
  }
  return true;
}

void SourceReader::onPadAdded(GstElement* /*element*/, GstPad* pad, gpointer self) {
  static_cast<SourceReader*>(self)->linkPad(pad);
}

void SourceReader::linkPad(GstPad* pad) {
  // A pad may have no fixed caps yet; what it could carry is then asked for instead. The structure
  // below points into these caps, so they must live to the end of the call.
  CapsHandle caps(gst_pad_get_current_caps(pad));
  if (!caps) {
    caps.reset(gst_pad_query_caps(pad, nullptr));
  }
  const GstStructure* structure =
      caps && gst_caps_get_size(caps.get()) > 0 ? gst_caps_get_structure(caps.get(), 0) : nullptr;
  const bool rtp = structure != nullptr &&
                   std::strcmp(gst_structure_get_name(structure), "application/x-rtp") == 0;
  // Once linked_ is set, a second video stream is left out like sound. MPEG-TS in RTP passes here
  // twice: first its RTP pad, then the video pad of its inner demuxer.
  if (structure == nullptr || linked_ ||
      !(rtp ? linkRtp(pad, structure) : linkPictures(pad, structure))) {
    leaveOut(pad);
  }
}

bool SourceReader::linkRtp(GstPad* pad, const GstStructure* caps) {
  const char* media = gst_structure_get_string(caps, "media");
  const char* encoding = gst_structure_get_string(caps, "encoding-name");
  const char* factory = encoding != nullptr ? depayloaderFor(encoding) : nullptr;
  if (media == nullptr || std::strcmp(media, "video") != 0 || factory == nullptr) {
    return false;
  }
  std::string why;
  GstElement* depayloader = makeElement(factory, why);
  if (depayloader == nullptr) {
    fail(why);
    return false;
  }
  gst_bin_add(GST_BIN(pipeline_), depayloader);
  GstElement* next = depayloader;
  // linked_ stays false on this path, so that the inner demuxer's video pad can still be taken
  // when it comes.
  if (std::strcmp(factory, "rtpmp2tdepay") == 0) {
    // MPEG-TS in RTP: its own demuxer, whose video pad comes later.
    GstElement* demuxer = makeElement("tsdemux", why);
    if (demuxer == nullptr) {
      fail(why);
      return false;
    }
    g_object_set(demuxer, "latency", 0, nullptr);
    g_signal_connect(demuxer, "pad-added", G_CALLBACK(onPadAdded), this);
    gst_bin_add(GST_BIN(pipeline_), demuxer);
    gst_element_link(depayloader, demuxer);
    // Elements added to a running pipeline do not start by themselves. The demuxer is brought up
    // before the depayloader that feeds it.
    gst_element_sync_state_with_parent(demuxer);
    next = nullptr;
  }
  gst_element_sync_state_with_parent(depayloader);
  GstPad* input = gst_element_get_static_pad(depayloader, "sink");
  const bool done = gst_pad_link(pad, input) == GST_PAD_LINK_OK;
  gst_object_unref(input);
  if (!done || next == nullptr) {
    return done;
  }
  // The depayloader's pictures take the same way as a demuxer's.
  GstPad* output = gst_element_get_static_pad(depayloader, "src");
  // The caps are queried because the depayloader may have settled on none yet; the kind of picture
  // is enough to choose the parser.
  CapsHandle outCaps(gst_pad_query_caps(output, nullptr));
  const bool linked = !gst_caps_is_empty(outCaps.get()) &&
                      linkPictures(output, gst_caps_get_structure(outCaps.get(), 0));
  gst_object_unref(output);
  return linked;
}

bool SourceReader::linkPictures(GstPad* pad, const GstStructure* caps) {
  const char* name = gst_structure_get_name(caps);
  const char* factory = parserFor(name);
  gboolean system = FALSE;
  // video/mpeg also names program and transport streams, marked systemstream; mpegvideoparse takes
  // bare video only. A missing field counts as bare video.
  if (factory == nullptr || (gst_structure_get_boolean(caps, "systemstream", &system) && system)) {
    return false;
  }
  std::string why;
  GstElement* parser = makeElement(factory, why);
  GstElement* filter = makeElement("capsfilter", why);
  if (parser == nullptr || filter == nullptr) {
    fail(why);
    return false;
  }
  if (std::strcmp(factory, "mpegvideoparse") != 0) {
    // The parameter sets before every keyframe: a client that starts there
    // needs nothing from before it.
    g_object_set(parser, "config-interval", -1, nullptr);
    // pull() relies on this format: nalUnits looks for start codes, which only byte-stream has.
    CapsHandle wanted(gst_caps_new_simple(name, "stream-format", G_TYPE_STRING, "byte-stream",
                                          "alignment", G_TYPE_STRING, "au", nullptr));
    g_object_set(filter, "caps", wanted.get(), nullptr);
  }
  // The chain is joined and started from the sink's end backwards, and the source's pad is linked
  // last, so that no data meets an element that is not ready.
  if (!addAndLink(GST_BIN(pipeline_), {parser, filter}) ||
      gst_element_link(filter, sink_) == FALSE) {
    fail("cannot link the parser of " + std::string(name));
    return false;
  }
  for (GstElement* element : {filter, parser}) {
    gst_element_sync_state_with_parent(element);
  }
  GstPad* input = gst_element_get_static_pad(parser, "sink");
  // Counted at the parser's input, so bytesSeen() grows even while the parser gives out nothing.
  gst_pad_add_probe(input, GST_PAD_PROBE_TYPE_BUFFER, onBytes, this, nullptr);
  const bool done = gst_pad_link(pad, input) == GST_PAD_LINK_OK;
  gst_object_unref(input);
  linked_ = done;
  return done;
}

// Called on streaming threads while running() may read the text from another, hence the lock. A
// later problem replaces an earlier one.
void SourceReader::fail(const std::string& why) {
  const std::lock_guard<std::mutex> lock(mutex_);
  problem_ = why;
}

// Data pushed into an unlinked pad is answered with an error that can stop the whole source, so
// unwanted streams are given a sink that throws them away.
void SourceReader::leaveOut(GstPad* pad) {
  std::string why;
  GstElement* sink = makeElement("fakesink", why);
  if (sink == nullptr) {
    return;
  }
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline_), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* input = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, input);
  gst_object_unref(input);
}

// A picture is complete when the next timed piece comes or when nothing follows within kPiecesGap.
// With a timed piece at 0 ms and untimed ones at 1 and 2 ms, all three go out as one at about 5
// ms.
void SourceReader::pull() {
  GstBuffer* held = nullptr;  // the picture being put together
  CapsHandle caps;
  auto hand = [&] {
    if (held != nullptr) {
      // The reader's reference is dropped right after the call, so a callback that keeps the
      // picture must take its own.
      onPicture_(held, caps.get());
      gst_buffer_unref(held);
      held = nullptr;
    }
  };
  while (!stopping_) {
    SampleHandle sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink_),
                                                     held != nullptr ? kPiecesGap : kIdleWait));
    if (!sample) {
      hand();
      if (GST_STATE(sink_) != GST_STATE_PLAYING) {
        // The pull returns at once while the sink is not running; without this sleep the loop
        // would spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // not started, or stopping
      }
      continue;
    }
    GstBuffer* piece = gst_sample_get_buffer(sample.get());
    const bool untimed = !GST_BUFFER_PTS_IS_VALID(piece) && !GST_BUFFER_DTS_IS_VALID(piece);
    // An untimed piece with nothing held has no picture to join and starts one itself.
    if (held != nullptr && untimed) {
      const bool hevc =
          gst_structure_has_name(gst_caps_get_structure(caps.get(), 0), "video/x-h265") != FALSE;
      // gst_buffer_append takes over both references and returns the joined buffer, so neither is
      // released here.
      held = gst_buffer_append(held, withoutLeadingParameterSets(piece, hevc));
      continue;
    }
    // The held picture must go out before caps is replaced, as it is handed over with its own
    // caps. The new piece needs its own reference because the sample is released at the end of
    // this pass.
    hand();
    held = gst_buffer_ref(piece);
    caps.reset(gst_caps_ref(gst_sample_get_caps(sample.get())));
  }
  // On a stop the picture may lack pieces, so it is released and not handed over.
  if (held != nullptr) {
    gst_buffer_unref(held);
  }
}

GstPadProbeReturn SourceReader::onBytes(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer self) {
  GstBuffer* buffer = gst_pad_probe_info_get_buffer(info);
  if (buffer != nullptr) {
    static_cast<SourceReader*>(self)->bytes_ +=
        static_cast<std::int64_t>(gst_buffer_get_size(buffer));
  }
  return GST_PAD_PROBE_OK;
}

// The message is taken off the bus, so a later call does not see it again: the first false, with
// its why, is the one to act on. A problem from fail() stays and is reported on each call that
// finds no message.
bool SourceReader::running(std::string& why, bool& refusedLogin) {
  refusedLogin = false;
  if (pipeline_ == nullptr) {
    return false;
  }
  std::unique_ptr<GstBus, GstUnref> bus(gst_element_get_bus(pipeline_));
  while (GstMessage* message = gst_bus_pop_filtered(
             bus.get(), static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS))) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
      why = "the stream ended";
    } else {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      why = error != nullptr ? error->message : "the stream failed";
      // Only this code in the resource domain counts as a refused login; any other error leaves
      // refusedLogin false.
      refusedLogin = error != nullptr && error->domain == GST_RESOURCE_ERROR &&
                     error->code == GST_RESOURCE_ERROR_NOT_AUTHORIZED;
      g_clear_error(&error);
    }
    gst_message_unref(message);
    return false;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!problem_.empty()) {
    why = problem_;
    return false;
  }
  return true;
}
