// Packing one H.264 frame (a single IDR unit of 100 kB or 5 kB) into
// 1200-byte RTP payloads with the simple-video builder, beside GStreamer's
// rtph264pay fed the same access unit through appsrc and drained from
// appsink in the same binary (its figure includes the hand-off to the
// streaming thread and back; ours runs on the caller's thread as the send
// session runs it). Also the pacer's getWaitTime on one and eight threads.
#include <benchmark/benchmark.h>
#ifdef VESK_BENCH_GSTREAMER
#include "media_engine/bench/GstBenchPipeline.h"
#endif

#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/SampleAllocator.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/BitrateControl.h"
#include "media_engine/src/Network/PktBuilder.h"

namespace {

std::vector<uint8_t> packBenchAccessUnit(uint32_t nalBytes) {
  std::vector<uint8_t> unit = {0, 0, 0, 1, 0x65};
  for (uint32_t i = 1; i < nalBytes; ++i) unit.push_back(static_cast<uint8_t>(0x11 + 7 * i) | 0x01);
  return unit;
}

void BM_PktBuilderAVC_Frame(benchmark::State& state) {
  KZPLAT::setSamplePoolEnabled(true);
  const std::vector<uint8_t> unit = packBenchAccessUnit(static_cast<uint32_t>(state.range(0)));
  auto frame = KZME::createVideoSample(static_cast<uint32_t>(unit.size()));
  frame->writeData(unit.data(), static_cast<uint32_t>(unit.size()));
  frame->getParam<KZME::VideoSampleParam>()->type = 109;
  KZNW::PktBuilderAVC builder;
  KZNW::SampleList packets;
  packets.reserve(128);
  size_t count = 0;
  for (auto _ : state) {
    builder.build(packets, frame, 109);
    count = packets.size();
    packets.clear();
  }
  state.counters["packets"] = static_cast<double>(count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PktBuilderAVC_Frame)->Arg(100 * 1000)->Arg(5 * 1000);

#ifdef VESK_BENCH_GSTREAMER
void BM_GstRtpH264Pay_Frame(benchmark::State& state) {
  GstBenchPipeline pipeline;
  std::string error;
  // mtu counts the 12-byte RTP header: 1212 gives the same 1200-byte payloads.
  if (!pipeline.open("appsrc name=src format=time is-live=false "
                     "caps=video/x-h264,stream-format=byte-stream,alignment=au "
                     "! rtph264pay mtu=1212 config-interval=0 pt=109 ! appsink name=sink sync=false",
                     &error)) {
    state.SkipWithError(error.c_str());
    return;
  }

  const std::vector<uint8_t> unit = packBenchAccessUnit(static_cast<uint32_t>(state.range(0)));
  GstClockTime pts = 0;
  size_t count = 0;
  for (auto _ : state) {
    GstBuffer* buffer = gst_buffer_new_memdup(unit.data(), unit.size());
    GST_BUFFER_PTS(buffer) = pts;
    pts += 40 * GST_MSECOND;
    gst_app_src_push_buffer(pipeline.src(), buffer);
    // Drain up to the packet with the marker bit: the frame's last.
    count = 0;
    for (bool last = false; !last;) {
      GstSample* sample = gst_app_sink_pull_sample(pipeline.sink());
      if (sample == nullptr) {
        state.SkipWithError("no packet from rtph264pay");
        break;
      }
      uint8_t second = 0;
      gst_buffer_extract(gst_sample_get_buffer(sample), 1, &second, 1);
      last = (second & 0x80) != 0;
      gst_sample_unref(sample);
      ++count;
    }
  }
  state.counters["packets"] = static_cast<double>(count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GstRtpH264Pay_Frame)->Arg(100 * 1000)->Arg(5 * 1000)->UseRealTime();
#endif

// Every thread asks the same side, as the send sessions of one side do.
void BM_BitrateControl_GetWaitTime(benchmark::State& state) {
  KZNW::BitrateControl* pacer = KZNW::BitrateControl::getInstance(KZNW::BitrateControlSide_Vesk);
  if (state.thread_index() == 0) pacer->updateBitrate(1000 * 1000 * 1000);
  int64_t granted = 0;
  for (auto _ : state) granted += pacer->getWaitTime(1200) == 0;
  state.counters["granted"] = benchmark::Counter(static_cast<double>(granted), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_BitrateControl_GetWaitTime)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
