/*
 * Makes GStreamer elements and turns what goes wrong with them into one line of text that an
 * operator can act on. missingElement() only looks factories up, so main() can refuse to start
 * before a pipeline exists, while makeElement() creates the element itself. addAndLink() then
 * hands a set of them to a bin, and pipelineError() reads what the running pipeline posted.
 */
#include "elements.h"

#include <cstring>
#include <map>

namespace {

// Where Debian has each element that the relay uses.
std::string packageOf(const std::string& factory) {
  static const std::map<std::string, std::string> packages{
      {"udpsrc", "gstreamer1.0-plugins-good"},       {"rtspsrc", "gstreamer1.0-plugins-good"},
      {"souphttpsrc", "gstreamer1.0-plugins-good"},  {"rtph264depay", "gstreamer1.0-plugins-good"},
      {"rtph265depay", "gstreamer1.0-plugins-good"}, {"rtpmpvdepay", "gstreamer1.0-plugins-good"},
      {"rtpmp2tdepay", "gstreamer1.0-plugins-good"}, {"srtsrc", "gstreamer1.0-plugins-bad"},
      {"tsdemux", "gstreamer1.0-plugins-bad"},       {"mpegtsmux", "gstreamer1.0-plugins-bad"},
      {"h264parse", "gstreamer1.0-plugins-bad"},     {"h265parse", "gstreamer1.0-plugins-bad"},
      {"mpegvideoparse", "gstreamer1.0-plugins-bad"}};
  const auto found = packages.find(factory);
  // A name without a row, such as multifdsink, is put down to the base package, so an element from
  // elsewhere needs a row above.
  return found != packages.end() ? found->second : "gstreamer1.0-plugins-base";
}

}  // namespace

GstElement* makeElement(const char* factory, std::string& missing) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr) {
    missing = std::string("GStreamer's element ") + factory + " is missing: install " +
              packageOf(factory);
  }
  return element;
}

std::string missingElement(const std::vector<const char*>& factories) {
  for (const char* factory : factories) {
    GstElementFactory* found = gst_element_factory_find(factory);
    if (found == nullptr) {
      return std::string("GStreamer's element ") + factory + " is missing: install " +
             packageOf(factory);
    }
    gst_object_unref(found);
  }
  return {};
}

bool addAndLink(GstBin* bin, const std::vector<GstElement*>& elements) {
  for (GstElement* element : elements) {
    // The bin takes the elements over, and they go in before the linking because linked elements
    // need a common parent. After a failed link they stay in the bin and are freed with it.
    gst_bin_add(bin, element);
  }
  for (std::size_t i = 1; i < elements.size(); ++i) {
    if (gst_element_link(elements[i - 1], elements[i]) == FALSE) {
      return false;
    }
  }
  return true;
}

std::string describeCaps(const GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) {
    return "video";
  }
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  const char* name = gst_structure_get_name(structure);
  // Only the first structure counts, and a name other than these two is called mpeg2video.
  std::string codec = std::strcmp(name, "video/x-h264") == 0   ? "h264"
                      : std::strcmp(name, "video/x-h265") == 0 ? "hevc"
                                                               : "mpeg2video";
  int width = 0;
  int height = 0;
  if (gst_structure_get_int(structure, "width", &width) != FALSE &&
      gst_structure_get_int(structure, "height", &height) != FALSE) {
    codec += " " + std::to_string(width) + "x" + std::to_string(height);
  }
  return codec;
}

std::string pipelineError(GstElement* pipeline, const char* what) {
  std::unique_ptr<GstBus, GstUnref> bus(gst_element_get_bus(pipeline));
  // Popping takes the error off the bus, along with other messages ahead of it, so a caller that
  // needs the text again keeps it, as Muxer::problem() does.
  GstMessage* message = gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR);
  if (message == nullptr) {
    return {};
  }
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  std::string why = std::string(what) + " failed: " + (error != nullptr ? error->message : "?");
  g_clear_error(&error);
  gst_message_unref(message);
  return why;
}
