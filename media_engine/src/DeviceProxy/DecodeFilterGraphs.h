#pragma once
// The filter graphs that bring decoded file and stream media to the forms
// the engine consumes: planar 4:2:0 video, and mono 16-bit audio at a fixed
// rate behind a volume stage. The capture of a stream and the media-file
// demultiplexer build the same graphs.

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecContext;
struct AVFilterContext;
struct AVFilterGraph;

namespace KZME {

// The graph and the filters a caller keeps. Pointers are written as each
// step succeeds, so a failed build leaves what was made for the caller's
// usual release of the graph.
struct DecodeFilterChain {
  AVFilterGraph** graph = nullptr;
  AVFilterContext** source = nullptr;
  AVFilterContext** sink = nullptr;
  AVFilterContext** volumeFilter = nullptr;  // audio only
  AVFilterContext** formatFilter = nullptr;  // audio only; may be null when the caller keeps none
};

// The channel mask of a decoder's layout; a layout given by count only
// takes the standard layout of that many channels.
uint64_t decoderChannelMask(const AVCodecContext* decoder);

// Returns 0 or a negative library error. `logTag` is the caller's log tag.
int buildYuv420VideoGraph(const DecodeFilterChain& chain, const AVCodecContext* decoder, AVRational timeBase,
                          const char* logTag);

// `owner` names the caller in the source-creation log lines ("<owner>
// initAudioFilters ...").
int buildMonoS16AudioGraph(const DecodeFilterChain& chain, const AVCodecContext* decoder, AVRational timeBase,
                           float gain, int sampleRate, const char* logTag, const char* owner);

}  // namespace KZME
