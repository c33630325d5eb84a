// GStreamer's elements as the relay makes them: by their factory's name,
// with the Debian package to install where one is missing, and owned by a
// handle that drops its reference.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>
#include <vector>

struct GstUnref {
  void operator()(GstElement* element) const { gst_object_unref(element); }
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
  void operator()(GstSample* sample) const { gst_sample_unref(sample); }
  void operator()(GstBuffer* buffer) const { gst_buffer_unref(buffer); }
  void operator()(GstBus* bus) const { gst_object_unref(bus); }
};
using ElementHandle = std::unique_ptr<GstElement, GstUnref>;
using CapsHandle = std::unique_ptr<GstCaps, GstUnref>;
using SampleHandle = std::unique_ptr<GstSample, GstUnref>;

// A new element of factory, or null, and missing says which package brings it.
GstElement* makeElement(const char* factory, std::string& missing);

// The first of factories that GStreamer lacks, as a line that names the
// package to install; empty when it has them all.
std::string missingElement(const std::vector<const char*>& factories);

// Adds the elements to bin and links them in order; false if a link fails.
bool addAndLink(GstBin* bin, const std::vector<GstElement*>& elements);

// The first error on pipeline's bus, as "WHAT failed: GStreamer's words";
// empty while there is none.
std::string pipelineError(GstElement* pipeline, const char* what);

// "h264 1920x1080" for a picture's caps.
std::string describeCaps(const GstCaps* caps);
