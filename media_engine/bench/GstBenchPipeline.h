#pragma once

// A GStreamer pipeline with an appsrc named "src" and an appsink named
// "sink", for the benchmarks that set our code beside a GStreamer element:
// parsed and set playing on open, ended and released when it goes.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <string>

class GstBenchPipeline {
 public:
  GstBenchPipeline() = default;
  GstBenchPipeline(const GstBenchPipeline&) = delete;
  GstBenchPipeline& operator=(const GstBenchPipeline&) = delete;
  ~GstBenchPipeline() {
    if (_pipeline == nullptr) return;
    gst_app_src_end_of_stream(src());
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    gst_object_unref(_src);
    gst_object_unref(_sink);
    gst_object_unref(_pipeline);
  }

  // False, with the reason in *error, when the pipeline cannot be made
  // (a missing plugin package, usually).
  bool open(const char* description, std::string* error) {
    gst_init(nullptr, nullptr);
    GError* failure = nullptr;
    _pipeline = gst_parse_launch(description, &failure);
    if (_pipeline == nullptr) {
      *error = failure != nullptr ? failure->message : "no pipeline (gstreamer1.0-plugins-good?)";
      if (failure != nullptr) g_error_free(failure);
      return false;
    }
    _src = gst_bin_get_by_name(GST_BIN(_pipeline), "src");
    _sink = gst_bin_get_by_name(GST_BIN(_pipeline), "sink");
    gst_element_set_state(_pipeline, GST_STATE_PLAYING);
    return true;
  }

  GstAppSrc* src() const { return GST_APP_SRC(_src); }
  GstAppSink* sink() const { return GST_APP_SINK(_sink); }

 private:
  GstElement* _pipeline = nullptr;
  GstElement* _src = nullptr;
  GstElement* _sink = nullptr;
};
