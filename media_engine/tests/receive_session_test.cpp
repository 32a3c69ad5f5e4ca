// Receive sessions and their manager: session choice by payload kind,
// expiry on the manual clock, the audio sessions' figures, delay trend,
// jitter, retransmission requests, the status record, and no allocation
// in steady state.
#include <gtest/gtest.h>

#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/tests/AllocationCounter.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/AudioPktParser.h"
#include "media_engine/src/Network/PacketReceiveSessionManager.h"
#include "media_engine/src/Network/VideoPktParser.h"
#include "media_engine/src/Network/VideoReceiveSession.h"
#include "media_engine/tests/RtpTestPackets.h"

namespace {

using namespace KZNW;
using rtptest::Bytes;

struct RecordingCallback : PacketReceiveSessionCallback {
  std::vector<std::pair<uint32_t, std::vector<uint16_t>>> retrans;
  std::vector<uint32_t> idr;
  void onRequestIDR(uint32_t ssrc) override { idr.push_back(ssrc); }
  void onRequestRetrans(uint32_t ssrc, const std::vector<uint16_t>& seqs) override {
    retrans.emplace_back(ssrc, seqs);
  }
};

RtpPacketPtr rsPacket(uint8_t pt, uint16_t seq, uint32_t ts, Bytes payload = {1, 2, 3}) {
  rtptest::RtpFields fields;
  fields.pt = pt;
  fields.seq = seq;
  fields.ts = ts;
  fields.ssrc = 0x99;
  fields.payload = std::move(payload);
  return rtptest::makeRtp(fields);
}

// Opus with the audio extension (one block); version, oriSeq, send time and probe as given.
RtpPacketPtr rsOpus(uint16_t seq, uint16_t oriSeq, uint32_t sendTime, bool probe = false, uint8_t version = 1,
                    uint64_t recvTime = 0) {
  rtptest::RtpFields fields;
  fields.pt = 99;
  fields.seq = seq;
  fields.ts = seq * 20u;
  fields.ssrc = 0x77;
  fields.extensionWords = 2;
  fields.payload = {9, 9, 9, 9};
  fields.recvTime = recvTime;
  auto p = rtptest::makeRtp(fields);
  AudioPktParser::setAudioVersion(p, version);
  AudioPktParser::setOriSeq(p, oriSeq);
  AudioPktParser::setSendTime(p, sendTime);
  AudioPktParser::setPrimaryLength(p, 4);
  PktParser::setProbe(p, probe);
  return p;
}

TEST(ReceiveSessionManagerTest, SessionPerSsrcByKindAndReplacementOnKindChange) {
  RecordingCallback callback;
  PacketReceiveSessionManager manager(&callback);
  PacketReceiveSessionInit init;
  auto audio = manager.getOrCreate(1, kPayloadAudio, nullptr, init);
  ASSERT_NE(nullptr, dynamic_cast<AudioReceiveSession*>(audio.get()));
  EXPECT_EQ(audio, manager.getOrCreate(1, kPayloadAudio, nullptr, init));
  EXPECT_NE(nullptr, dynamic_cast<SimpleAudioReceiveSession*>(manager.getOrCreate(2, kPayloadSimpleAudio, nullptr, init).get()));
  auto generic = manager.getOrCreate(3, kPayloadOther, nullptr, init);
  ASSERT_NE(nullptr, generic);
  const PacketReceiveSession& genericSession = *generic;
  EXPECT_EQ(typeid(PacketReceiveSession), typeid(genericSession));
  EXPECT_NE(nullptr, dynamic_cast<VideoReceiveSession*>(manager.getOrCreate(4, kPayloadVideo, nullptr, init).get()));
  EXPECT_NE(nullptr,
            dynamic_cast<SimpleVideoReceiveSession*>(manager.getOrCreate(5, kPayloadSimpleVideo, nullptr, init).get()));
  EXPECT_EQ(5u, manager.sessions().size());

  SampleList frames;
  audio->process(rsOpus(1, 1, 100), 1000, frames);
  EXPECT_EQ(1u, audio->getPacketsReceived());
  // Another kind for the same SSRC: a fresh session at the end of the list.
  auto replaced = manager.getOrCreate(1, kPayloadSimpleAudio, nullptr, init);
  EXPECT_NE(audio, replaced);
  EXPECT_EQ(0u, replaced->getPacketsReceived());
  EXPECT_EQ(replaced, manager.sessions().back());
  EXPECT_EQ(5u, manager.sessions().size());

  KZPLAT::LogCapture log;
  manager.resetSeq();
  EXPECT_TRUE(log.contains("PacketReceiveSessionManager::resetSeq"));
  manager.remove(2);
  EXPECT_EQ(4u, manager.sessions().size());
  manager.clear();
  EXPECT_TRUE(manager.sessions().empty());
}

TEST(ReceiveSessionManagerTest, IdleSessionsExpireAfterSixtySeconds) {
  KZPLAT::ManualClock clock;
  KZPLAT::LogCapture log;
  RecordingCallback callback;
  PacketReceiveSessionManager manager(&callback);
  auto silent = manager.getOrCreate(1, kPayloadSimpleAudio, nullptr, {});
  auto active = manager.getOrCreate(2, kPayloadSimpleAudio, nullptr, {});
  SampleList frames;
  active->process(rsPacket(0, 1, 160), clock.nowMs(), frames);
  clock.advanceMs(60000);
  manager.eraseExpired();
  EXPECT_EQ(2u, manager.sessions().size());
  clock.advanceMs(1);
  manager.eraseExpired();
  ASSERT_EQ(1u, manager.sessions().size());
  EXPECT_EQ(silent, manager.sessions().front());  // nothing received: never expires
  EXPECT_TRUE(log.contains("diff=60001"));
  EXPECT_TRUE(log.contains("erase expired session ssrc=2"));
}

TEST(ReceiveSessionTest, GenericSessionReordersAndMakesOneSamplePerPacket) {
  PacketReceiveSessionManager manager(nullptr);
  auto session = manager.getOrCreate(9, kPayloadUnknown, nullptr, {});
  SampleList frames;
  for (uint16_t seq : {1, 3, 2, 4}) session->process(rsPacket(120, seq, seq * 10u), 100, frames);
  ASSERT_EQ(4u, frames.size());
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ((i + 1) * 10, frames[i]->getParam<KZME::MESampleParam>()->pts_ms);
  EXPECT_EQ(1u, session->getStatistics()[KZReceiveCounters::kOutOfOrder]);

  // Padding goes before the payload is looked at; an empty payload is dropped.
  KZPLAT::LogCapture log;
  auto padded = rsPacket(120, 5, 50, {0, 0, 3});
  PktParser::getRtpData(padded)[0] |= 0x20;
  frames.clear();
  session->process(padded, 100, frames);
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(log.contains("recv rtp size = 0, drop it"));
  EXPECT_EQ(4u, session->getPacketsReceived());
}

// A sender that jumps further ahead than the comparison reads as newer is
// followed again after a run of "old" packets, not after ~60000 of them.
TEST(ReceiveSessionTest, GenericSessionStartsOverAfterARunOfOldPackets) {
  PacketReceiveSessionManager manager(nullptr);
  for (int kind : {kPayloadUnknown, kPayloadOther}) {
    SCOPED_TRACE(kind);
    auto session = manager.getOrCreate(9 + kind, kind, nullptr, {});
    SampleList frames;
    for (uint16_t seq = 1; seq <= 10; ++seq) session->process(rsPacket(120, seq, seq * 10u), 100, frames);
    ASSERT_EQ(10u, frames.size());
    frames.clear();
    const uint16_t jump = 10 + 6000;
    const int run = PacketOrderWindow::kOldResetRun;
    for (int i = 0; i < run + 50; ++i) {
      const uint16_t seq = static_cast<uint16_t>(jump + i);
      session->process(rsPacket(120, seq, seq * 10u), 100, frames);
    }
    ASSERT_EQ(51u, frames.size());
    EXPECT_EQ(PktParser::getTimestamp(rsPacket(120, jump + run - 1, (jump + run - 1) * 10u)),
              frames.front()->getParam<KZME::MESampleParam>()->pts_ms);
  }
}

// Frames of every kind carry the receive time of their first packet.
TEST(ReceiveSessionTest, FramesOfEveryKindCarryTheirReceiveTime) {
  PacketReceiveSessionManager manager(nullptr);
  struct Case {
    int kind;
    uint8_t pt;
    Bytes payload;
  };
  const Case cases[] = {
      {kPayloadUnknown, 120, {1, 2, 3}},
      {kPayloadSimpleVideo, 96, {0x67, 1, 2, 3}},  // an SPS: a key packet
      {kPayloadSimpleAudio, 0, {1, 2, 3}},
      {kPayloadOther, 120, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto session = manager.getOrCreate(100 + c.kind, c.kind, nullptr, {});
    rtptest::RtpFields fields;
    fields.pt = c.pt;
    fields.seq = 7;
    fields.ts = 700;
    fields.ssrc = 0x99;
    fields.marker = true;
    fields.payload = c.payload;
    fields.recvTime = 123456;
    SampleList frames;
    session->process(rtptest::makeRtp(fields), 123456, frames);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(123456u, frames[0]->getParam<KZME::MESampleParam>()->rxTs);
  }
}

TEST(ReceiveSessionTest, AudioSessionAcceptsVersionOneAndTracksRepeats) {
  KZPLAT::LogCapture log;
  PacketReceiveSessionManager manager(nullptr);
  auto session = manager.getOrCreate(0x77, kPayloadAudio, nullptr, {});
  SampleList frames;
  session->process(rsOpus(1, 10, 100, false, 2), 1000, frames);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(0u, session->getPacketsReceived());
  EXPECT_TRUE(log.contains("AudioReceiveSession got unsupport audio version: 2"));

  // Same original sequence three times, then a fourth: -1, 1, 2, -1; a probe breaks the run.
  const struct {
    uint16_t seq, oriSeq;
    bool probe;
    int16_t state;
  } rows[] = {{2, 10, false, -1}, {3, 10, false, 1}, {4, 10, false, 2}, {5, 10, false, -1},
              {6, 11, false, -1}, {7, 11, true, -1}, {8, 11, false, -1}, {9, 11, false, 1}};
  for (const auto& row : rows) {
    session->process(rsOpus(row.seq, row.oriSeq, 100 + row.seq * 20u, row.probe), 1000 + row.seq * 20u, frames);
    EXPECT_EQ(row.state, session->getRepeatState()) << "seq " << row.seq;
  }
  EXPECT_EQ(8u, frames.size());
  PacketReceiveSessionStatus status;
  session->fillStatus(status);
  EXPECT_EQ(99u, status.lastPayloadType);
  EXPECT_EQ(1u, status.probePackets);
  EXPECT_EQ(4u, status.primaryLength);
  EXPECT_EQ(20u, status.audioDuration);
  EXPECT_EQ(8u, status.packetsReceived);
  EXPECT_EQ(8u * (rsOpus(1, 1, 1)->getUsedSize() + 36), status.bytesReceived);
  EXPECT_EQ(0x77u, status.sourceId);
}

TEST(ReceiveSessionTest, DelayTrendStaysWithinItsBounds) {
  PacketReceiveSessionManager manager(nullptr);
  auto session = manager.getOrCreate(1, kPayloadSimpleAudio, nullptr, {});
  SampleList frames;
  session->process(rsPacket(0, 1, 0), 1000, frames);
  EXPECT_EQ(0.0, session->getDelayTrend());
  // 1000 ms late against the media clock: one packet adds at most 100 - 0.15625.
  session->process(rsPacket(0, 2, 0), 2000, frames);
  EXPECT_DOUBLE_EQ(100 - 0.15625, session->getDelayTrend());
  // Far ahead of its arrival: the trend bottoms out at 0.
  session->process(rsPacket(0, 3, 3000), 2020, frames);
  EXPECT_EQ(0.0, session->getDelayTrend());
  PacketReceiveSessionStatus status;
  session->fillStatus(status);
  EXPECT_EQ(3u, status.delayTrendCount);
  EXPECT_EQ(99u, status.delayTrendSum);
}

TEST(ReceiveSessionTest, JitterFollowsDirectSuccessorsOnlyNotAcrossTheWrap) {
  PacketReceiveSessionManager manager(nullptr);
  auto session = manager.getOrCreate(1, kPayloadUnknown, nullptr, {});
  SampleList frames;
  session->process(rsPacket(120, 65534, 0), 1000, frames);
  session->process(rsPacket(120, 65535, 20), 1180, frames);  // 160 ms late: 160 / 16
  EXPECT_EQ(10, session->getJitter());
  session->process(rsPacket(120, 0, 40), 1900, frames);  // wrap: not measured
  EXPECT_EQ(10, session->getJitter());
  session->process(rsPacket(120, 1, 60), 1920, frames);  // on time: 10 * 15 / 16
  EXPECT_EQ(9, session->getJitter());
  session->process(rsPacket(120, 2, 50), 1940, frames);  // media clock went back: ignored
  EXPECT_EQ(9, session->getJitter());
  EXPECT_EQ(5u, frames.size());
}

TEST(ReceiveSessionTest, JitterSettlesAtDifferencesBelowSixteen) {
  // Every packet 12 ms off its neighbour's spacing: the estimate settles
  // near 12, not at 0 as whole-unit sixteenths would leave it.
  PacketReceiveSessionManager manager(nullptr);
  auto session = manager.getOrCreate(1, kPayloadUnknown, nullptr, {});
  SampleList frames;
  for (uint16_t seq = 0; seq < 200; ++seq) {
    session->process(rsPacket(120, seq, seq * 20u), 1000u + seq * 20u + (seq % 2 ? 12u : 0u), frames);
    frames.clear();
  }
  EXPECT_NEAR(session->getJitter(), 12, 1);
  // A wild clock step saturates instead of wrapping the estimate.
  session->process(rsPacket(120, 200, 4000), 0xFFFFFF00u, frames);
  EXPECT_GT(session->getJitter(), 1000);
}

TEST(ReceiveSessionTest, RetransmissionIsAskedTwiceAndFramesAreMeasured) {
  KZPLAT::ManualClock clock;
  RecordingCallback callback;
  PacketReceiveSessionManager manager(&callback);
  PacketReceiveSessionInit init;
  init.retransEnable = true;
  auto session = manager.getOrCreate(0x77, kPayloadAudio, nullptr, init);
  SampleList frames;
  for (uint16_t seq : {10, 11, 14}) {
    // Each frame is built 40 ms after its packet arrived.
    session->process(rsOpus(seq, seq, seq * 20u, false, 1, clock.nowMs() - 40), clock.nowMs(), frames);
    clock.advanceMs(2);
  }
  ASSERT_EQ(2u, callback.retrans.size());
  for (const auto& call : callback.retrans) {
    EXPECT_EQ(0x77u, call.first);
    EXPECT_EQ(std::vector<uint16_t>({12, 13}), call.second);
  }
  EXPECT_EQ(1u, session->getStatistics()[KZReceiveCounters::kRetransRequests]);
  PacketReceiveSessionStatus status;
  session->fillStatus(status);
  EXPECT_EQ(3u, status.measuredFrames);
  EXPECT_EQ(40u, status.frameDelayMin);
  EXPECT_EQ(40u, status.frameDelayMax);
  EXPECT_EQ(40u, status.frameDelayAverage);
  EXPECT_EQ(1u, status.cacheTime);
  EXPECT_NEAR(0.4 * (1 + 0.99 + 0.99 * 0.99), session->getCacheTime(), 1e-9);
}

// One-packet H.264 frames with the video extension, key frames at will.
RtpPacketPtr rsVideo(uint16_t seq, bool idr, bool probe) {
  rtptest::RtpFields fields;
  fields.pt = 98;
  fields.seq = seq;
  fields.ts = seq * 3000u;
  fields.ssrc = 0x55;
  fields.marker = true;
  fields.extensionWords = 3;
  fields.payload = {0x41, 1, 2, 3};
  auto p = rtptest::makeRtp(fields);
  VideoPktParser::setOriSeq(p, seq);
  VideoPktParser::setPr0OriSeq(p, seq);
  VideoPktParser::setFirst(p, true);
  VideoPktParser::setIdr(p, idr);
  PktParser::setProbe(p, probe);
  return p;
}

// A server tops a probe up with copies of the newest packet it forwarded,
// number and all: such a copy takes no place of its own in the sequence,
// so its loss cannot be seen, and counted as a received packet it made the
// receive loss read low (10 % lost read 1-3 % while a probe ran at twice
// the media's rate). A sender's own probe copies carry numbers of their own
// and count, lost or received, like media.
TEST(ReceiveSessionTest, ProbeCopiesUnderAnEarlierNumberAreNoReceivedPackets) {
  struct Case {
    const char* name;
    int kind;
    bool ownNumbers;  // the probes take numbers of their own (a sender's probe)
  };
  const Case cases[] = {
      {"audio, server copies", kPayloadAudio, false},
      {"video, server copies", kPayloadVideo, false},
      {"video, sender probes", kPayloadVideo, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KZPLAT::ManualClock clock;
    PacketReceiveSessionManager manager(nullptr);
    auto session = manager.getOrCreate(0x55, c.kind, nullptr, {});
    auto make = [&c](uint16_t seq, bool probe) {
      return c.kind == kPayloadAudio ? rsOpus(seq, seq, seq * 20u, probe) : rsVideo(seq, seq == 0, probe);
    };
    SampleList frames;
    uint64_t arrived = 0, sent = 0, seq = 0;
    // 200 media packets, every tenth lost; two probe packets after each
    // that arrived, one of every ten of those lost too. (A server's copy of
    // a packet lost on the way takes its place: nothing here can tell.)
    for (int i = 0; i < 200; ++i) {
      const uint16_t media = static_cast<uint16_t>(seq++);
      ++sent;
      if (i % 10 == 5) {
        clock.advanceMs(20);
        continue;
      }
      session->process(make(media, false), clock.nowMs(), frames);
      ++arrived;
      for (int k = 0; k < 2; ++k) {
        const uint16_t number = c.ownNumbers ? static_cast<uint16_t>(seq++) : media;
        if (c.ownNumbers) ++sent;
        if ((2 * i + k) % 10 == 3) continue;
        session->process(make(number, true), clock.nowMs(), frames);
        if (c.ownNumbers) ++arrived;
      }
      frames.clear();
      clock.advanceMs(20);
    }
    PacketReceiveSessionStatus status;
    session->fillStatus(status);
    const uint64_t lost = session->getStatistics()[KZReceiveCounters::kLost];
    EXPECT_EQ(arrived, status.packetsReceived);
    // The last holes may still wait in the reorder window.
    EXPECT_LE(lost, sent - arrived);
    EXPECT_GE(lost + 2 * (c.ownNumbers ? 3 : 1), sent - arrived);
  }
}

TEST(ReceiveSessionTest, RunningSequencePositionKeepsItsReportedArithmetic) {
  PacketReceiveSessionManager manager(nullptr);
  auto session = manager.getOrCreate(1, kPayloadSimpleAudio, nullptr, {});
  SampleList frames;
  const struct {
    uint16_t seq;
    uint32_t position;
  } rows[] = {{100, 100}, {101, 101}, {101, 101 + 65535}, {65535, 131071}, {0, 131071}, {5, 131076}};
  for (const auto& row : rows) {
    session->process(rsPacket(0, row.seq, 0), 10, frames);
    EXPECT_EQ(row.position, session->getSequencePosition()) << row.seq;
  }
}

}  // namespace

namespace {

// With the sample pool on (as the service runs), a stream in steady state
// takes nothing from the heap: not per packet of an Opus stream with its
// redundant block, nor per H.264 frame of fragmented and aggregated packets.
TEST(ReceivePathAllocationTest, SteadyStreamsAllocateNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  KZPLAT::setSamplePoolEnabled(true);
  PacketReceiveSessionManager manager(nullptr);
  // Retransmission off: the frame-delay summary's window takes a block from
  // the heap every 128 frames as it slides.
  auto audio = manager.getOrCreate(0x77, kPayloadAudio, nullptr, {});
  SampleList out;
  out.reserve(8);
  std::vector<RtpPacketPtr> packets;
  for (uint16_t i = 0; i < 200; ++i) packets.push_back(rsOpus(i, i, i * 20u));
  auto feed = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      audio->process(packets[i], 1000 + i * 20, out);
      out.clear();
    }
  };
  feed(0, 50);
  EXPECT_EQ(0u, KZPLAT::test::allocationsOnThisThreadDuring([&] { feed(50, 200); }));

  FrameBuilderAVC avc;
  std::vector<RtpPacketPtr> frame;
  Bytes fragment(1000, 0x21);
  for (int i = 0; i < 4; ++i) {
    Bytes fu = {0x7C, static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (i == 3 ? 0x40 : 0) | 5)};
    fu.insert(fu.end(), fragment.begin(), fragment.end());
    frame.push_back(rsPacket(109, static_cast<uint16_t>(i + 1), 0, fu));
  }
  frame.push_back(rsPacket(109, 5, 0, {0x18, 0, 2, 0x67, 1, 0, 2, 0x68, 2, 0, 3, 0x65, 1, 2}));
  PktParser::setMarker(frame.back(), true);
  auto build = [&](int frames) {
    for (int f = 0; f < frames; ++f) {
      for (const auto& p : frame) avc.build(p, out);
      out.clear();
    }
  };
  build(10);
  EXPECT_EQ(0u, KZPLAT::test::allocationsOnThisThreadDuring([&] { build(50); }));
  KZPLAT::setSamplePoolEnabled(false);
}

}  // namespace
