// What a peer can make the RTP receive sessions keep or measure: frames of
// a sender that never sets the marker bit, and the cache time of frames
// whose packets came without a receive time.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "kzplat/src/Clock.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/PacketReceiveSessionManager.h"
#include "media_engine/src/Network/VideoPktParser.h"
#include "media_engine/tests/RtpTestPackets.h"

namespace {

// One single-packet frame of either video kind: plain H.264 (an IDR slice
// first, then P slices), or the kind with the header extension, numbered by
// oriSeq along with the RTP sequence.
KZNW::RtpPacketPtr boundsVideoPacket(int kind, uint16_t seq, uint32_t ts, bool marker, uint64_t recvTime) {
  rtptest::RtpFields fields;
  fields.pt = 98;
  fields.seq = seq;
  fields.ts = ts;
  fields.marker = marker;
  fields.recvTime = recvTime;
  fields.payload = {static_cast<uint8_t>(seq == 0 ? 0x67 : 0x41), 0x88, 0x84, 0x21, 0x10};
  if (kind == KZNW::kPayloadVideo) fields.extensionWords = 3;
  KZNW::RtpPacketPtr packet = rtptest::makeRtp(fields);
  if (kind == KZNW::kPayloadVideo) {
    KZNW::VideoPktParser::setOriSeq(packet, seq);
    KZNW::VideoPktParser::setPr0OriSeq(packet, seq);
    KZNW::VideoPktParser::setPriority(packet, 0);
    KZNW::VideoPktParser::setFirst(packet, true);
    KZNW::VideoPktParser::setIdr(packet, seq == 0);
  }
  return packet;
}

// A sender that never sets the marker bit: every frame still ends at the
// next timestamp, and nothing piles up waiting for a marker.
TEST(ReceivePathBoundsTest, FramesWithoutMarkerEndAtTheNextTimestamp) {
  for (int kind : {KZNW::kPayloadSimpleVideo, KZNW::kPayloadVideo}) {
    SCOPED_TRACE(kind);
    std::unique_ptr<KZNW::PacketReceiveSession> session =
        KZNW::PacketReceiveSessionManager::createSession(kind, nullptr);
    session->setSsrc(0x4444);
    session->init(KZNW::PacketReceiveSessionInit());
    const uint16_t packets = 3000;
    KZNW::SampleList frames;
    std::vector<uint64_t> timestamps;
    for (uint16_t seq = 0; seq < packets; ++seq) {
      const size_t before = frames.size();
      session->process(boundsVideoPacket(kind, seq, 90000 + 3000u * seq, false, 1000 + seq), 1000 + seq, frames);
      for (size_t i = before; i < frames.size(); ++i) {
        timestamps.push_back(frames[i]->getParam<KZME::VideoSampleParam>()->pts_ms);
      }
      // The caller hands each batch on: keep only what the session gave.
      frames.clear();
    }
    // The newest frame waits for the timestamp after it; every earlier one
    // came out whole, once, in order.
    EXPECT_GE(timestamps.size(), packets - 1u);
    for (size_t i = 0; i < timestamps.size(); ++i) EXPECT_EQ(timestamps[i], 90000 + 3000u * i) << i;
  }
}

// A frame's wait is measured from the receive time of its packets; a packet
// that came without one (no socket parameter, or a recovered packet whose
// time is 0) is taken as received now, never as received at clock 0, which
// would put the machine's uptime into the cache time that lip sync reads.
TEST(ReceivePathBoundsTest, FramesWithoutReceiveTimeDoNotMeasureTheClock) {
  KZPLAT::ManualClock clock;
  clock.advanceMs(500000000);
  const struct Case {
    const char* name;
    bool withParameter;
    int64_t packetAge;  // ms before now; < 0: a receive time of 0
    double cacheAtMost;
  } cases[] = {
      {"stamped 30 ms ago", true, 30, 30.0},
      {"stamped 0", true, -1, 1.0},
      {"no socket parameter", false, 0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<KZNW::PacketReceiveSession> session =
        KZNW::PacketReceiveSessionManager::createSession(KZNW::kPayloadSimpleVideo, nullptr);
    KZNW::PacketReceiveSessionInit init;
    init.retransEnable = true;
    session->init(init);
    KZNW::SampleList frames;
    size_t built = 0;
    for (uint16_t seq = 0; seq < 200; ++seq) {
      clock.advanceMs(33);
      const uint64_t now = clock.nowMs();
      const uint64_t stamp = c.packetAge < 0 ? 0 : now - static_cast<uint64_t>(c.packetAge);
      KZNW::RtpPacketPtr packet = boundsVideoPacket(KZNW::kPayloadSimpleVideo, seq, 3000u * seq, true, stamp);
      if (!c.withParameter) {
        // The same bytes in a sample without the socket's parameter.
        auto bare = std::make_shared<KZPLAT::Sample>(packet->getUsedSize(), 0, 0);
        bare->writeData(packet->getData(), packet->getUsedSize());
        packet = bare;
      }
      session->process(packet, c.withParameter ? stamp : now, frames);
      built += frames.size();
      frames.clear();
    }
    EXPECT_GE(built, 199u);
    EXPECT_GE(session->getCacheTime(), 0.0);
    EXPECT_LE(session->getCacheTime(), c.cacheAtMost);
  }
}

}  // namespace
