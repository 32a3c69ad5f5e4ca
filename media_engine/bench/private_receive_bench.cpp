// The private receive path on a 1080p30 x264 clip (made by the ffmpeg
// command line), cut once into kind-1 packets by the private packetiser:
// packets per second through the receive session, its packet handler and
// its frame builder, with the sample pool on, and the heap allocations
// (operator new) per packet; beside GStreamer's rtph264depay fed the same
// payloads behind RTP headers through appsrc and drained from appsink in
// the same binary (its figure includes the hand-off to its streaming thread).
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
#include "media_engine/src/Network/PacketPacker.h"
#include "media_engine/src/Transport/KZPacketPacker.h"
#include "media_engine/src/Transport/KZPacketReceiveSession.h"
#include "media_engine/tests/H264ClipSupport.h"

namespace {

using PrbBytes = std::vector<uint8_t>;
using PrbFrame = std::vector<KZNW::KZPktPtr>;

constexpr uint8_t kPrbPayloadType = 106;

// The clip's access units as kind-1 packets, one list per access unit;
// empty when ffmpeg cannot make the clip. Kept to the end of the program:
// its samples must not go back after the allocator's own statics.
const std::vector<PrbFrame>& prbClipPackets() {
  static const std::vector<PrbFrame>* const frames = new std::vector<PrbFrame>([] {
    std::vector<PrbFrame> result;
    const std::vector<KZME::test::H264AccessUnit> units = KZME::test::makeTestPatternClip("1920x1080", "-t 1");
    uint32_t pts = 0;
    for (const auto& unit : units) {
      KZME::VideoSampleParam param;
      param.isKeyFrame = unit.key ? 1 : 0;
      param.frameType = 0;
      param.pts_ms = pts;
      pts += 33;
      KZNW::KZPktList list = KZNW::KZPacketPacker::packFrame(unit.bytes.data(), uint32_t(unit.bytes.size()), 1,
                                                             &param, kPrbPayloadType, 0x5EED);
      if (list.empty()) return std::vector<PrbFrame>();
      result.emplace_back(list.begin(), list.end());
    }
    return result;
  }());
  return *frames;
}

void BM_PrivateReceiveSession_1080p30Clip(benchmark::State& state) {
  const std::vector<PrbFrame>& clip = prbClipPackets();
  if (clip.empty()) {
    state.SkipWithError("no clip (ffmpeg with libx264?)");
    return;
  }
  const bool pooled = KZPLAT::isSamplePoolEnabled();
  KZPLAT::setSamplePoolEnabled(true);
  // Without a queue the session keeps no receive timer: frames complete
  // throughout, so none would fire.
  auto session = KZNW::KZPacketReceiveSession::create(KZNW::kPayloadVideo, nullptr);
  std::vector<KZNW::KZPktPtr> frames;
  frames.reserve(4);
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint64_t packets = 0;
  uint64_t built = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = KZME::bench::allocationCount();
    for (const PrbFrame& frame : clip) {
      // Each pass continues the stream's numbering where the last one left.
      ts += 3000;
      for (const KZNW::KZPktPtr& p : frame) {
        KZNW::kzPktSetSeq(p, seq);
        KZNW::kzPktSetDescSeq(p, seq);
        KZNW::kzPktSetTimestamp(p, ts);
        ++seq;
        session->processPacket(p, 0, frames);
      }
      packets += frame.size();
      built += frames.size();
      frames.clear();
    }
    allocations += KZME::bench::allocationCount() - before;
  }
  KZPLAT::setSamplePoolEnabled(pooled);
  if (built < packets / 100) state.SkipWithError("the session built no frames");
  state.SetItemsProcessed(int64_t(packets));
  state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
  state.counters["frames"] = double(built) / double(state.iterations());
  if (KZME::bench::allocationCountingWorks() && packets) {
    state.counters["allocs_per_packet"] = double(allocations) / double(packets);
  }
}
BENCHMARK(BM_PrivateReceiveSession_1080p30Clip)->Unit(benchmark::kMillisecond);

#ifdef VESK_BENCH_GSTREAMER
// The same payloads behind 12-byte RTP headers (payload type 96, 90 kHz).
std::vector<std::vector<PrbBytes>> prbRtpClip(const std::vector<PrbFrame>& clip) {
  std::vector<std::vector<PrbBytes>> result;
  uint16_t seq = 0;
  uint32_t ts = 0;
  for (const PrbFrame& frame : clip) {
    result.emplace_back();
    for (size_t i = 0; i < frame.size(); ++i) {
      const KZNW::KZPktPtr& p = frame[i];
      const uint8_t* payload = KZNW::kzPktGetPayload(p);
      const uint32_t length = KZNW::kzPktGetPayloadLength(p);
      PrbBytes rtp = {0x80, static_cast<uint8_t>((i + 1 == frame.size() ? 0x80 : 0) | 96),
                      static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), static_cast<uint8_t>(ts >> 24),
                      static_cast<uint8_t>(ts >> 16), static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts),
                      0, 0, 0x5E, 0xED};
      rtp.insert(rtp.end(), payload, payload + length);
      result.back().push_back(std::move(rtp));
      ++seq;
    }
    ts += 3000;
  }
  return result;
}

void BM_GstRtpH264Depay_1080p30Clip(benchmark::State& state) {
  const std::vector<PrbFrame>& clip = prbClipPackets();
  if (clip.empty()) {
    state.SkipWithError("no clip (ffmpeg with libx264?)");
    return;
  }
  std::vector<std::vector<PrbBytes>> rtp = prbRtpClip(clip);
  GstBenchPipeline pipeline;
  std::string error;
  if (!pipeline.open("appsrc name=src format=time is-live=false "
                     "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 "
                     "! rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au "
                     "! appsink name=sink sync=false",
                     &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  uint64_t packets = 0;
  uint64_t pts = 0;
  uint16_t seq = 0;
  uint32_t ts = 0;
  for (auto _ : state) {
    for (std::vector<PrbBytes>& frame : rtp) {
      // Each pass continues the numbering, as for our session.
      ts += 3000;
      for (PrbBytes& packet : frame) {
        packet[2] = static_cast<uint8_t>(seq >> 8);
        packet[3] = static_cast<uint8_t>(seq);
        ++seq;
        for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
        GST_BUFFER_PTS(buffer) = pts;
        gst_app_src_push_buffer(pipeline.src(), buffer);
      }
      pts += GST_SECOND / 30;
      packets += frame.size();
      GstSample* sample = gst_app_sink_try_pull_sample(pipeline.sink(), 2 * GST_SECOND);
      if (sample == nullptr) {
        state.SkipWithError("no access unit from rtph264depay");
        return;
      }
      gst_sample_unref(sample);
    }
  }
  state.SetItemsProcessed(int64_t(packets));
  state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GstRtpH264Depay_1080p30Clip)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
