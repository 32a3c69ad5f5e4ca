// The private packetiser and unpacker on a 1080p30 x264 clip (made by the
// ffmpeg command line): every access unit cut into kind-2 packets and
// rebuilt, in MB/s of access units with the sample pool on, and the heap
// allocations (operator new) per packet of packetising and unpacking
// together; beside GStreamer's rtph264pay ! rtph264depay fed the same
// access units through appsrc and drained from appsink in the same binary
// (GStreamer's figure includes the hand-off to its streaming thread).
#include <benchmark/benchmark.h>
#ifdef VESK_BENCH_GSTREAMER
#include "media_engine/bench/GstBenchPipeline.h"
#endif

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kzplat/src/SampleAllocator.h"
#include "media_engine/bench/BenchAllocations.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Transport/KZPacketPacker.h"
#include "media_engine/src/Transport/KZPacketUnPacker.h"
#include "media_engine/tests/H264ClipSupport.h"

namespace {

using PtbBytes = std::vector<uint8_t>;

// The clip's access units with four-byte start codes, each starting at its
// access unit delimiter; empty when ffmpeg cannot make it.
const std::vector<PtbBytes>& ptbClip() {
  static const std::vector<PtbBytes> units = [] {
    std::vector<PtbBytes> result;
    for (auto& unit : KZME::test::makeTestPatternClip("1920x1080", "-t 1")) result.push_back(std::move(unit.bytes));
    return result;
  }();
  return units;
}

uint64_t ptbClipBytes(const std::vector<PtbBytes>& units) {
  uint64_t total = 0;
  for (const PtbBytes& au : units) total += au.size();
  return total;
}

void BM_PrivatePackUnpack_1080p30Clip(benchmark::State& state) {
  const std::vector<PtbBytes>& units = ptbClip();
  if (units.empty()) {
    state.SkipWithError("no clip (ffmpeg with libx264?)");
    return;
  }
  const bool pooled = KZPLAT::isSamplePoolEnabled();
  KZPLAT::setSamplePoolEnabled(true);
  KZNW::KZPacketUnPacker unpacker;
  KZME::VideoSampleParam param;
  uint16_t seq = 0;
  uint64_t packets = 0;
  const uint64_t allocBefore = KZME::bench::allocationCount();
  for (auto _ : state) {
    for (const PtbBytes& au : units) {
      KZNW::KZPktList list = KZNW::KZPacketPacker::packFrame(au.data(), uint32_t(au.size()), 2, &param, 109, 1);
      KZNW::KZPktPtr frame;
      for (const KZNW::KZPktPtr& p : list) {
        KZNW::kzPktSetSeq(p, seq++);
        frame = unpacker.unpackAvc(p);
      }
      packets += list.size();
      if (!frame) state.SkipWithError("no frame");
      benchmark::DoNotOptimize(frame);
    }
  }
  const uint64_t allocations = KZME::bench::allocationCount() - allocBefore;
  KZPLAT::setSamplePoolEnabled(pooled);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ptbClipBytes(units)));
  state.counters["packets"] = double(packets) / double(state.iterations());
  if (KZME::bench::allocationCountingWorks() && packets) {
    state.counters["allocs_per_packet"] = double(allocations) / double(packets);
  }
}
BENCHMARK(BM_PrivatePackUnpack_1080p30Clip)->Unit(benchmark::kMillisecond);

#ifdef VESK_BENCH_GSTREAMER
void BM_GstRtpH264PayDepay_1080p30Clip(benchmark::State& state) {
  const std::vector<PtbBytes>& units = ptbClip();
  if (units.empty()) {
    state.SkipWithError("no clip (ffmpeg with libx264?)");
    return;
  }
  GstBenchPipeline pipeline;
  std::string error;
  if (!pipeline.open("appsrc name=src format=time is-live=false "
                     "caps=video/x-h264,stream-format=byte-stream,alignment=au "
                     "! rtph264pay mtu=1212 config-interval=0 ! rtph264depay "
                     "! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false",
                     &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  uint64_t pts = 0;
  for (auto _ : state) {
    for (const PtbBytes& au : units) {
      GstBuffer* buffer = gst_buffer_new_memdup(au.data(), au.size());
      GST_BUFFER_PTS(buffer) = pts;
      pts += GST_SECOND / 30;
      gst_app_src_push_buffer(pipeline.src(), buffer);
      GstSample* sample = gst_app_sink_try_pull_sample(pipeline.sink(), 2 * GST_SECOND);
      if (sample == nullptr) {
        state.SkipWithError("no access unit from rtph264depay");
        return;
      }
      gst_sample_unref(sample);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ptbClipBytes(units)));
}
BENCHMARK(BM_GstRtpH264PayDepay_1080p30Clip)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
