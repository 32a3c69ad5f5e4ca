// Rebuilding one 100 kB H.264 frame from 1200-byte FU-A packets through the
// plain H.264 frame builder (depacketise, split into NAL units, filter),
// beside GStreamer's rtph264depay fed the same packets through appsrc and
// drained from appsink in the same binary. GStreamer's figure includes the
// hand-off to appsrc's streaming thread and back; ours runs on the caller's
// thread as the receive processor runs it. Also the per-packet cost of a
// receive session's `process` on the generic (reordering, one sample per
// packet) path with 1200-byte packets.
#include <benchmark/benchmark.h>
#ifdef VESK_BENCH_GSTREAMER
#include "media_engine/bench/GstBenchPipeline.h"
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/Sample.h"
#include "media_engine/src/Network/FrameBuilder.h"
#include "media_engine/src/Network/PacketReceiveSessionManager.h"

namespace {

using KZNW::PktParser::setSequenceNumber;
using KZNW::PktParser::setTimestamp;

constexpr uint32_t kFrameBytes = 100 * 1000;
constexpr uint32_t kPacketBytes = 1200;
constexpr uint32_t kRtpHeader = 12;

// Builds one RTP packet around the payload. Payload type 109 matches the caps given to
// rtph264depay. Sequence number and timestamp are left for the caller to set where they matter.
KZNW::RtpPacketPtr depBenchPacket(const uint8_t* payload, uint32_t length, bool marker) {
  auto packet = std::make_shared<KZPLAT::Sample>(kRtpHeader + length, KZPLAT::RTCSocket::kRtcRecvParamSize, 0);
  packet->emplaceParam<KZPLAT::RTCSocket::RtpBufferParam>();
  KZNW::PktParser::initRtpHeader(packet, false, 0, 0);
  KZNW::PktParser::setPayloadType(packet, 109);
  KZNW::PktParser::setSsrc(packet, 0x5EED);
  KZNW::PktParser::setMarker(packet, marker);
  packet->writeData(payload, length);
  return packet;
}

// One IDR slice of kFrameBytes cut into FU-A packets of kPacketBytes.
std::vector<KZNW::RtpPacketPtr> depBenchFrame() {
  std::vector<uint8_t> nal(kFrameBytes);
  // 0x65 is the NAL header of an IDR slice: type 5 with the highest reference importance.
  nal[0] = 0x65;
  // The lowest bit is forced to 1, so no byte is zero and the slice can't contain anything that
  // looks like a start code.
  for (uint32_t i = 1; i < kFrameBytes; ++i) nal[i] = static_cast<uint8_t>(0x11 + 7 * i) | 0x01;
  std::vector<KZNW::RtpPacketPtr> packets;
  // 1200 - 12 - 2 = 1186 bytes of slice per packet, the 2 being the FU indicator and the FU
  // header.
  const uint32_t chunk = kPacketBytes - kRtpHeader - 2;
  // Starts at 1 because FU-A doesn't carry the NAL header byte; its bits travel in the two FU
  // bytes. The remaining 99999 bytes make 85 packets, 84 full ones and a last one with 375 bytes
  // of slice.
  for (uint32_t pos = 1; pos < kFrameBytes; pos += chunk) {
    const uint32_t length = std::min(chunk, kFrameBytes - pos);
    // For 0x65 the indicator is 0x7C, and the FU header is 0x85 on the first packet, 0x05 in the
    // middle and 0x45 on the last.
    std::vector<uint8_t> payload = {static_cast<uint8_t>((nal[0] & 0xE0) | 28),
                                    static_cast<uint8_t>((pos == 1 ? 0x80 : 0) |
                                                         (pos + length == kFrameBytes ? 0x40 : 0) | (nal[0] & 0x1F))};
    payload.insert(payload.end(), nal.begin() + pos, nal.begin() + pos + length);
    // The marker goes on the last packet alone, as RTP marks the end of an H.264 access unit.
    packets.push_back(depBenchPacket(payload.data(), static_cast<uint32_t>(payload.size()), pos + length == kFrameBytes));
  }
  return packets;
}

void BM_FrameBuilderAVC_100kBFrame(benchmark::State& state) {
  const std::vector<KZNW::RtpPacketPtr> packets = depBenchFrame();
  KZNW::FrameBuilderAVC builder;
  KZNW::SampleList frames;
  // Reserving the single slot beforehand keeps the list's growth out of the timed loop.
  frames.reserve(1);
  for (auto _ : state) {
    for (const auto& packet : packets) builder.build(packet, frames);
    // A good result is exactly one frame with 4 bytes ahead of the 100000-byte NAL unit. The check
    // must come before the clear.
    if (frames.size() != 1 || frames[0]->getUsedSize() != kFrameBytes + 4) state.SkipWithError("bad frame");
    frames.clear();
  }
  state.counters["packets"] = static_cast<double>(packets.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_FrameBuilderAVC_100kBFrame);

#ifdef VESK_BENCH_GSTREAMER
void BM_GstRtpH264Depay_100kBFrame(benchmark::State& state) {
  GstBenchPipeline pipeline;
  std::string error;
  if (!pipeline.open("appsrc name=src format=time is-live=false "
                     "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=109 "
                     "! rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au "
                     "! appsink name=sink sync=false",
                     &error)) {
    state.SkipWithError(error.c_str());
    return;
  }

  std::vector<KZNW::RtpPacketPtr> packets = depBenchFrame();
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  for (auto _ : state) {
    // 3000 ticks of the 90000 Hz clock are 1/30 s. A new timestamp per round marks the packets as
    // a new frame.
    timestamp += 3000;
    for (const auto& packet : packets) {
      // Numbers run on across frames, so the depayloader sees no loss. With 85 packets a frame
      // they wrap from 65535 to 0 within the 772nd frame, which RTP allows.
      setSequenceNumber(packet, seq++);
      setTimestamp(packet, timestamp);
      // The bytes are copied because the same packets get new headers in the next round. The push
      // takes ownership of the buffer, so there is no unref here.
      GstBuffer* buffer = gst_buffer_new_memdup(packet->getData(), packet->getUsedSize());
      gst_app_src_push_buffer(pipeline.src(), buffer);
    }
    // Blocks until the frame comes out, so each round covers the whole trip; null means end of
    // stream or a stopped sink.
    GstSample* sample = gst_app_sink_pull_sample(pipeline.sink());
    if (sample == nullptr) {
      state.SkipWithError("no frame from rtph264depay");
      break;
    }
    gst_sample_unref(sample);
  }
  state.counters["packets"] = static_cast<double>(packets.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}
// Wall time is used because the work happens on another thread and the caller's CPU time would
// miss it.
BENCHMARK(BM_GstRtpH264Depay_100kBFrame)->UseRealTime();
#endif

void BM_ReceiveSessionProcess_1200BytePacket(benchmark::State& state) {
  // 1188 bytes of payload plus the 12-byte header make the 1200 bytes counted per packet below.
  std::vector<uint8_t> payload(kPacketBytes - kRtpHeader, 0x5A);
  KZNW::RtpPacketPtr packet = depBenchPacket(payload.data(), static_cast<uint32_t>(payload.size()), true);
  KZNW::PktParser::setPayloadType(packet, 120);
  KZNW::PacketReceiveSessionManager manager(nullptr);
  auto session = manager.getOrCreate(0x5EED, KZNW::kPayloadUnknown, nullptr, {});
  KZNW::SampleList out;
  out.reserve(4);
  uint16_t seq = 0;
  uint64_t now = 1000;
  for (auto _ : state) {
    // One packet is reused with consecutive numbers, so the session sees neither gaps nor
    // duplicates, and the time moves on by one per packet.
    setSequenceNumber(packet, seq++);
    session->process(packet, now++, out);
    // Drops the list's references to the output before the packet's header is rewritten.
    out.clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketBytes);
}
BENCHMARK(BM_ReceiveSessionProcess_1200BytePacket);

}  // namespace
