// GStreamer's RTP H.264 elements as the peers of the private packetiser and
// unpacker: our kind-2 payloads behind an RTP header go through
// rtph264depay back to the access units we sent, and rtph264pay's packets
// (single units, STAP-A and FU-A) go through our unpacker to the units it
// was given.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/bench/GstBenchPipeline.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/PacketPacker.h"
#include "media_engine/src/Transport/KZPacketPacker.h"
#include "media_engine/src/Transport/KZPacketUnPacker.h"
#include "media_engine/tests/H264ClipSupport.h"

namespace private_gst_peer_test {

using namespace KZNW;
using Bytes = std::vector<uint8_t>;

// The units of an Annex B access unit with four-byte start codes, without
// the types `drop` names.
Bytes gstPeerUnits(const Bytes& au, std::initializer_list<int> drop) {
  // findStartCode returns the byte behind a start code, so a unit ends four bytes before the next
  // result, or at the end of the buffer.
  Bytes out;
  const uint8_t* const end = au.data() + au.size();
  for (const uint8_t* at = findStartCode(au.data(), uint32_t(au.size())); at != nullptr;) {
    const uint8_t* next = findStartCode(at, uint32_t(end - at));
    const uint8_t* stop = next ? next - 4 : end;
    // Empty units are skipped, and the `stop > at` test keeps the header byte from being read when
    // there is none.
    bool skip = stop == at;
    for (int type : drop) skip = skip || (stop > at && (*at & 0x1F) == type);
    if (!skip) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), at, stop);
    }
    at = next;
  }
  return out;
}

// A short x264 clip with access unit delimiters, as access units with
// four-byte start codes.
std::vector<Bytes> gstPeerClip() {
  std::vector<Bytes> units;
  // keyint=8 limits the distance between key frames, so even this short clip can hold several. An
  // empty result tells the tests that the clip could not be made.
  for (auto& unit : KZME::test::makeTestPatternClip("640x360", "-t 0.5 -x264-params keyint=8")) {
    units.push_back(std::move(unit.bytes));
  }
  return units;
}

// The buffer still belongs to the sample, so the caller has to unref the sample after the copy. A
// missing or unmappable buffer gives empty bytes.
Bytes gstPeerSampleBytes(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  Bytes bytes;
  if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    bytes.assign(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
  }
  return bytes;
}

TEST(PrivateGstPeer, OurPayloadsThroughRtpH264Depay) {
  const std::vector<Bytes> units = gstPeerClip();
  if (units.empty()) KZPLAT_TEST_MISSING_TOOL("no ffmpeg with libx264");
  GstBenchPipeline pipeline;
  std::string error;
  // alignment=au makes one sample out of each access unit, and sync=false lets the sink hand it
  // over without waiting for the clock. The payload type and clock rate here must match the RTP
  // headers built below.
  if (!pipeline.open("appsrc name=src format=time is-live=false "
                     "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 "
                     "! rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au "
                     "! appsink name=sink sync=false",
                     &error)) {
    KZPLAT_TEST_MISSING_TOOL(error);
  }
  KZME::VideoSampleParam param;
  // The sequence runs on across access units; restarting it per unit would look like loss or
  // reordering to the depacketiser.
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  for (size_t n = 0; n < units.size(); ++n) {
    KZPktList packets = KZPacketPacker::packFrame(units[n].data(), uint32_t(units[n].size()), 2, &param, 96, 1);
    ASSERT_FALSE(packets.empty());
    // One frame at 30 fps on the 90 kHz clock is 90000 / 30 = 3000 ticks. The packets of one
    // access unit share the value.
    timestamp += 3000;
    for (const KZPktPtr& p : packets) {
      const uint32_t length = kzPktGetPayloadLength(p);
      GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 12 + length, nullptr);
      GstMapInfo map;
      ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_WRITE));
      // Version 2 without padding, extension or CSRC, then marker and payload type, then
      // big-endian fields and SSRC 1. A timestamp of 3000 is written as 00 00 0B B8.
      const uint8_t header[12] = {0x80, uint8_t((kzPktGetMarker(p) ? 0x80 : 0) | 96), uint8_t(seq >> 8), uint8_t(seq),
                                  uint8_t(timestamp >> 24), uint8_t(timestamp >> 16), uint8_t(timestamp >> 8),
                                  uint8_t(timestamp), 0, 0, 0, 1};
      ++seq;
      std::memcpy(map.data, header, 12);
      std::memcpy(map.data + 12, kzPktGetPayload(p), length);
      gst_buffer_unmap(buffer, &map);
      // Multiplying before dividing keeps the precision: n = 1 gives 33333333 ns.
      GST_BUFFER_PTS(buffer) = GST_SECOND * n / 30;
      // The push takes ownership of the buffer, so it is unmapped before and not unreferenced
      // after.
      ASSERT_EQ(GST_FLOW_OK, gst_app_src_push_buffer(pipeline.src(), buffer));
    }
    // The marker on the last packet lets the unit out before the next one is pushed. The timeout
    // turns missing output into a failure instead of a hang.
    GstSample* sample = gst_app_sink_try_pull_sample(pipeline.sink(), 5 * GST_SECOND);
    ASSERT_NE(nullptr, sample) << "access unit " << n;
    // The depacketiser drops delimiters; SEI is never sent as kind 2.
    EXPECT_EQ(gstPeerUnits(units[n], {6, 9}), gstPeerUnits(gstPeerSampleBytes(sample), {9})) << "access unit " << n;
    // A pulled sample belongs to the caller.
    gst_sample_unref(sample);
  }
}

TEST(PrivateGstPeer, RtpH264PayPacketsThroughOurUnpacker) {
  const std::vector<Bytes> units = gstPeerClip();
  if (units.empty()) KZPLAT_TEST_MISSING_TOOL("no ffmpeg with libx264");
  GstBenchPipeline pipeline;
  std::string error;
  // An MTU of 1212 leaves 1200 payload bytes behind the 12-byte RTP header, the packer's own
  // limit. config-interval=0 stops the element from inserting parameter sets that the comparison
  // would see as extra units.
  if (!pipeline.open("appsrc name=src format=time is-live=false "
                     "caps=video/x-h264,stream-format=byte-stream,alignment=au "
                     "! rtph264pay mtu=1212 config-interval=0 aggregate-mode=zero-latency "
                     "! appsink name=sink sync=false",
                     &error)) {
    KZPLAT_TEST_MISSING_TOOL(error);
  }
  KZPacketUnPacker unpacker;
  size_t aggregated = 0, fragmented = 0;
  for (size_t n = 0; n < units.size(); ++n) {
    GstBuffer* input = gst_buffer_new_memdup(units[n].data(), units[n].size());
    GST_BUFFER_PTS(input) = GST_SECOND * n / 30;
    ASSERT_EQ(GST_FLOW_OK, gst_app_src_push_buffer(pipeline.src(), input));
    KZPktPtr frame;
    // The number of packets per access unit is up to the payloader, so packets are pulled until
    // the unpacker returns a frame.
    while (!frame) {
      GstSample* sample = gst_app_sink_try_pull_sample(pipeline.sink(), 5 * GST_SECOND);
      ASSERT_NE(nullptr, sample) << "access unit " << n;
      const Bytes rtp = gstPeerSampleBytes(sample);
      gst_sample_unref(sample);
      ASSERT_GE(rtp.size(), 13u);
      // The low four bits of the first byte count the CSRC entries of four bytes each; with 0x80
      // the payload starts at 12. A header extension would shift it further, hence the next check.
      const size_t header = 12 + 4 * (rtp[0] & 0x0F);
      ASSERT_EQ(0, rtp[0] & 0x10);  // no header extension
      const uint32_t length = uint32_t(rtp.size() - header);
      KZPktPtr p = KZPacketPacker::createVideoPacket(length, 0, false, false, false, 0);
      const uint32_t v = p->getUsedSize();
      std::memcpy(p->getData() + v, rtp.data() + header, length);
      p->setUsedSize(v + length);
      kzPktSetPayloadType(p, 109);
      // The marker moves from the RTP header into the private one, since that is where the
      // unpacker can see the end of the access unit.
      kzPktSetMarker(p, (rtp[1] & 0x80) != 0);
      // The low five bits of the first payload byte are the type: 24 is STAP-A and 28 is FU-A.
      // Each comparison adds 0 or 1.
      aggregated += (rtp[header] & 0x1F) == 24;
      fragmented += (rtp[header] & 0x1F) == 28;
      frame = unpacker.unpackAvc(p);
    }
    EXPECT_EQ(gstPeerUnits(units[n], {9}),
              gstPeerUnits(Bytes(frame->getData(), frame->getData() + frame->getUsedSize()), {9}))
        << "access unit " << n;
  }
  // Without these two checks the test could pass on single-unit packets alone and leave both other
  // paths unused.
  EXPECT_GT(aggregated, 0u);
  EXPECT_GT(fragmented, 0u);
}

}  // namespace private_gst_peer_test
