#include "media_engine/src/DeviceProxy/DecodeFilterGraphs.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "kzplat/src/Log.h"

namespace KZME {

uint64_t decoderChannelMask(const AVCodecContext* decoder) {
  if (decoder->ch_layout.order == AV_CHANNEL_ORDER_NATIVE && decoder->ch_layout.u.mask) {
    return decoder->ch_layout.u.mask;
  }
  AVChannelLayout standard;
  av_channel_layout_default(&standard, decoder->ch_layout.nb_channels);
  const uint64_t mask = standard.order == AV_CHANNEL_ORDER_NATIVE ? standard.u.mask : 0;
  av_channel_layout_uninit(&standard);
  return mask;
}

int buildYuv420VideoGraph(const DecodeFilterChain& chain, const AVCodecContext* decoder, AVRational timeBase,
                          const char* logTag) {
  AVFilterGraph* graph = avfilter_graph_alloc();
  *chain.graph = graph;
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  int ret = AVERROR(ENOMEM);
  do {
    if (!graph || !outputs || !inputs) break;
    char args[512];
    snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", decoder->width,
             decoder->height, decoder->pix_fmt, timeBase.num, timeBase.den, decoder->sample_aspect_ratio.num,
             decoder->sample_aspect_ratio.den);
    ret = avfilter_graph_create_filter(chain.source, avfilter_get_by_name("buffer"), "in", args, nullptr, graph);
    if (ret < 0) {
      KZPLAT::log(logTag, KZPLAT::kLogError, "Cannot create buffer source");
      break;
    }
    ret = avfilter_graph_create_filter(chain.sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph);
    if (ret < 0) {
      KZPLAT::log(logTag, KZPLAT::kLogError, "Cannot create buffer sink");
      break;
    }
    const AVPixelFormat pixelFormats[] = {AV_PIX_FMT_YUV420P};
    ret = av_opt_set_bin(*chain.sink, "pix_fmts", reinterpret_cast<const uint8_t*>(pixelFormats),
                         sizeof pixelFormats, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
      KZPLAT::log(logTag, KZPLAT::kLogError, "Cannot set output pixel format");
      break;
    }
    outputs->name = av_strdup("in");
    outputs->filter_ctx = *chain.source;
    outputs->pad_idx = 0;
    outputs->next = nullptr;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = *chain.sink;
    inputs->pad_idx = 0;
    inputs->next = nullptr;
    ret = avfilter_graph_parse_ptr(graph, "null", &inputs, &outputs, nullptr);
    if (ret < 0) break;
    ret = avfilter_graph_config(graph, nullptr);
  } while (false);
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  return ret < 0 ? ret : 0;
}

namespace {

// Finds a filter by name and allocates an instance of it in the graph.
int allocFilter(AVFilterGraph* graph, const char* name, const char* instance, AVFilterContext** out) {
  const AVFilter* filter = avfilter_get_by_name(name);
  if (!filter) {
    fprintf(stderr, "Could not find the %s filter.\n", name);
    return AVERROR_FILTER_NOT_FOUND;
  }
  *out = avfilter_graph_alloc_filter(graph, filter, instance);
  if (!*out) {
    fprintf(stderr, "Could not allocate the %s instance.\n", name);
    return AVERROR(ENOMEM);
  }
  return 0;
}

}  // namespace

int buildMonoS16AudioGraph(const DecodeFilterChain& chain, const AVCodecContext* decoder, AVRational timeBase,
                           float gain, int sampleRate, const char* logTag, const char* owner) {
  AVFilterGraph* graph = avfilter_graph_alloc();
  *chain.graph = graph;
  if (!graph) {
    fprintf(stderr, "Unable to create filter graph.\n");
    return AVERROR(ENOMEM);
  }
  const AVFilter* abuffer = avfilter_get_by_name("abuffer");
  if (!abuffer) {
    fprintf(stderr, "Could not find the abuffer filter.\n");
    return AVERROR_FILTER_NOT_FOUND;
  }
  char args[512];
  snprintf(args, sizeof args, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=0x%" PRIx64, timeBase.num,
           timeBase.den, decoder->sample_rate, av_get_sample_fmt_name(decoder->sample_fmt),
           decoderChannelMask(decoder));
  int ret = avfilter_graph_create_filter(chain.source, abuffer, "in", args, nullptr, graph);
  if (ret < 0) {
    KZPLAT::log(logTag, KZPLAT::kLogError, "%s initAudioFilters Cannot create audio buffer source", owner);
    fprintf(stderr, "Could not initialize the abuffer filter.\n");
    return ret;
  }
  KZPLAT::log(logTag, KZPLAT::kLogInfo, "%s initAudioFilters numchannels=%d", owner, decoder->ch_layout.nb_channels);

  ret = allocFilter(graph, "volume", "volume", chain.volumeFilter);
  if (ret < 0) return ret;
  char gainText[64];
  snprintf(gainText, sizeof gainText, "%f", static_cast<double>(gain));
  AVDictionary* volumeOptions = nullptr;
  av_dict_set(&volumeOptions, "volume", gainText, 0);
  ret = avfilter_init_dict(*chain.volumeFilter, &volumeOptions);
  av_dict_free(&volumeOptions);
  if (ret < 0) {
    fprintf(stderr, "Could not initialize the volume filter.\n");
    return ret;
  }

  AVFilterContext* formatFilter = nullptr;
  ret = allocFilter(graph, "aformat", "aformat", &formatFilter);
  if (chain.formatFilter) *chain.formatFilter = formatFilter;
  if (ret < 0) return ret;
  char formatArgs[256];
  snprintf(formatArgs, sizeof formatArgs, "sample_fmts=%s:sample_rates=%d:channel_layouts=0x%" PRIx64,
           av_get_sample_fmt_name(AV_SAMPLE_FMT_S16), sampleRate, static_cast<uint64_t>(AV_CH_LAYOUT_MONO));
  ret = avfilter_init_str(formatFilter, formatArgs);
  if (ret < 0) {
    KZPLAT::log(logTag, KZPLAT::kLogError, "Could not initialize the aformat filter");
    return ret;
  }

  ret = allocFilter(graph, "abuffersink", "sink", chain.sink);
  if (ret < 0) return ret;
  ret = avfilter_init_str(*chain.sink, nullptr);
  if (ret < 0) {
    fprintf(stderr, "Could not initialize the abuffersink instance.\n");
    return ret;
  }
  ret = avfilter_link(*chain.source, 0, *chain.volumeFilter, 0);
  if (ret >= 0) ret = avfilter_link(*chain.volumeFilter, 0, formatFilter, 0);
  if (ret >= 0) ret = avfilter_link(formatFilter, 0, *chain.sink, 0);
  if (ret < 0) {
    fprintf(stderr, "Error connecting filters\n");
    return ret;
  }
  ret = avfilter_graph_config(graph, nullptr);
  if (ret < 0) {
    KZPLAT::log(logTag, KZPLAT::kLogError, "Error configuring the filter graph\n");
    return ret;
  }
  return 0;
}

}  // namespace KZME
