// Send sessions on a real work queue driven by the manual clock: pacing
// with its timer, forced sends while a probe burst runs, duplicates of
// payload type 99, probe copies and their credit, the burst schedule and
// delayed probe starts.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/src/WorkQueue.h"
#include "kzplat/tests/AllocationCounter.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/BitrateControl.h"
#include "media_engine/src/Network/PacketSendSession.h"
#include "media_engine/src/Network/PacketUnpacker.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace {

using namespace KZNW;
using Bytes = std::vector<uint8_t>;
using SamplePtr = std::shared_ptr<KZPLAT::Sample>;

struct SentPacket {
  SamplePtr packet;
  Bytes bytes;  // as handed over
  bool retag;
  uint16_t seq() const { return static_cast<uint16_t>(bytes[2] << 8 | bytes[3]); }
  bool probe() const { return PktParser::isProbe(packet); }
  bool probing() const { return PktParser::isProbing(packet); }
};

class RecordingSendCallback : public PacketSendSessionCallback {
 public:
  void sendRtpPacket(const SamplePtr& packet, bool retag) override {
    sent.push_back({packet, Bytes(packet->getData(), packet->getData() + packet->getUsedSize()), retag});
  }
  std::vector<SentPacket> sent;
};

// A whole-sample frame whose packet is `size` bytes (12-byte header).
SamplePtr wholeFrame(uint32_t size, int type = -1) {
  SamplePtr frame = KZME::createAudioSample(size);
  Bytes payload(size - 12, 0x42);
  frame->writeData(payload.data(), static_cast<uint32_t>(payload.size()));
  frame->getParam<KZME::AudioSampleParam>()->type = type;
  return frame;
}

SamplePtr opusFrame(uint16_t oriSeq) {
  SamplePtr frame = KZME::createAudioSample(40);
  Bytes payload(30, static_cast<uint8_t>(oriSeq));
  frame->writeData(payload.data(), 30);
  auto* param = frame->getParam<KZME::AudioSampleParam>();
  param->oriSeq = oriSeq;
  param->primaryLength = 30;
  param->secondaryLength = 0;
  return frame;
}

class SendSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BitrateControl::resetForTest();
    queue.start(1);
  }
  void TearDown() override {
    onQueue([&] { session.reset(); });
    queue.stop();
    BitrateControl::resetForTest();
  }

  void make(int kind, uint32_t ssrc = 0x1111) {
    onQueue([&] {
      session = PacketSendSession::create(kind, ssrc, &queue);
      ASSERT_NE(nullptr, session);
      session->setCallback(&callback);
    });
  }
  // Runs fn on the session's queue and waits for it.
  void onQueue(std::function<void()> fn) {
    task = std::move(fn);
    KZPLAT_POST_AND_WAIT(queue, false, this, &SendSessionTest::runTask);
  }
  void runTask() { task(); }
  // Moves the clock and lets every timer that came due run.
  void advance(uint64_t ms) {
    clock.advanceMs(ms);
    queue.settleTimersForTest();
    onQueue([] {});
  }
  void send(const SamplePtr& frame, uint16_t payloadType) {
    onQueue([&] { session->sendFrame(frame, payloadType); });
  }

  KZPLAT::ManualClock clock;
  KZPLAT::WorkQueue queue{"send_session_test"};
  std::function<void()> task;
  std::unique_ptr<PacketSendSession> session;
  RecordingSendCallback callback;
};

TEST_F(SendSessionTest, FactoryGivesASessionPerKind) {
  for (int kind : {kPayloadUnknown, kPayloadSimpleVideo, kPayloadSimpleAudio, kPayloadOther}) {
    onQueue([&] { EXPECT_NE(nullptr, PacketSendSession::create(kind, 1, &queue)); });
  }
  onQueue([&] {
    EXPECT_NE(nullptr, dynamic_cast<AudioSendSession*>(PacketSendSession::create(kPayloadAudio, 1, &queue).get()));
  });
  KZPLAT::LogCapture log;
  onQueue([&] {
    EXPECT_EQ(nullptr, PacketSendSession::create(kPayloadVideo, 1, &queue));  // comes with the video session
    EXPECT_EQ(nullptr, PacketSendSession::create(6, 1, &queue));
  });
  EXPECT_TRUE(log.contains("assert at file"));
}

TEST_F(SendSessionTest, WithoutBitrateEverythingGoesAtOnceUnasked) {
  make(kPayloadSimpleAudio, 0xAAAA);
  BitrateControl::getInstance(BitrateControlSide_Vesk)->updateBitrate(8000);
  for (int i = 0; i < 3; ++i) send(wholeFrame(100), 0);
  ASSERT_EQ(3u, callback.sent.size());
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(i, callback.sent[i].seq());
    EXPECT_EQ(0xAAAAu, PktParser::getSsrc(callback.sent[i].packet));
    EXPECT_FALSE(callback.sent[i].retag);
  }
  onQueue([&] {
    const PacketSendStatistics stats = session->getStatistics();
    EXPECT_EQ(3u, stats.packetsSent);
    EXPECT_EQ(3u * (100 + 36), stats.bytesSent);
    EXPECT_EQ(0u, stats.probePackets);
    EXPECT_EQ(0, session->getQueuedBytes());
  });
  // The pacer never saw them: its first packet is granted.
  EXPECT_EQ(0, BitrateControl::getInstance(BitrateControlSide_Vesk)->getWaitTime(100));
}

TEST_F(SendSessionTest, PacingTimerReleasesQueuedPacketsFromTheChosenPacer) {
  struct Case {
    const char* name;
    bool external;
    bool timeWindow;
  };
  const Case cases[] = {{"own side", false, false}, {"external side", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitrateControl::resetForTest();
    callback.sent.clear();
    make(kPayloadSimpleAudio);
    // Only the chosen pacer has a bitrate: 1000-byte packets 4 ms apart.
    BitrateControl::getInstance(c.external ? BitrateControlSide_External : BitrateControlSide_Vesk)
        ->updateBitrate(1300000);
    onQueue([&] {
      session->setExternalStatus(c.external);
      session->setBitrate(1300000, c.timeWindow);
    });
    for (int i = 0; i < 3; ++i) send(wholeFrame(1000), 0);
    EXPECT_EQ(1u, callback.sent.size());
    onQueue([&] {
      EXPECT_EQ(4, session->getLastWait());
      EXPECT_EQ(2u, session->getQueuedPackets());
      EXPECT_EQ(2000, session->getQueuedBytes());
    });
    advance(3);
    EXPECT_EQ(1u, callback.sent.size());
    advance(1);
    EXPECT_EQ(2u, callback.sent.size());
    send(wholeFrame(1000), 0);  // a new frame while waiting is only queued
    EXPECT_EQ(2u, callback.sent.size());
    advance(4);
    advance(4);
    ASSERT_EQ(4u, callback.sent.size());
    for (uint16_t i = 0; i < 4; ++i) EXPECT_EQ(i, callback.sent[i].seq());
  }
}

TEST_F(SendSessionTest, TimeWindowPacerWhenAsked) {
  make(kPayloadSimpleAudio);
  TimeWindowBitrateControl::getInstance()->updateBitrate(1000000);  // 2500 bytes per 20 ms
  onQueue([&] { session->setBitrate(1, true); });
  for (int i = 0; i < 5; ++i) send(wholeFrame(1200), 0);
  EXPECT_EQ(3u, callback.sent.size());
  advance(20);  // the window's last millisecond: one more to wait
  EXPECT_EQ(3u, callback.sent.size());
  advance(1);
  EXPECT_EQ(5u, callback.sent.size());
}

TEST_F(SendSessionTest, DuplicatesOfPayloadType99AreSeparateCopies) {
  make(kPayloadAudio);
  onQueue([&] { session->setDuplicateCount(2); });
  send(opusFrame(5), 99);
  ASSERT_EQ(3u, callback.sent.size());
  const SentPacket& original = callback.sent[0];
  for (size_t i = 0; i < 3; ++i) {
    const SentPacket& s = callback.sent[i];
    EXPECT_EQ(i, s.seq());
    EXPECT_FALSE(s.probe());
    EXPECT_FALSE(s.retag);
    EXPECT_TRUE(PktParser::screenRtp(s.packet));
    if (i > 0) {
      EXPECT_NE(original.packet, s.packet);
      EXPECT_EQ(Bytes(original.bytes.begin() + 4, original.bytes.end()), Bytes(s.bytes.begin() + 4, s.bytes.end()));
    }
  }
  // What was handed over was never written again.
  for (const SentPacket& s : callback.sent) {
    EXPECT_EQ(s.bytes, Bytes(s.packet->getData(), s.packet->getData() + s.packet->getUsedSize()));
  }
  onQueue([&] {
    const PacketSendStatistics stats = session->getStatistics();
    EXPECT_EQ(3u, stats.packetsSent);
    EXPECT_EQ(2u, stats.probePackets);
    const uint64_t size = original.bytes.size();
    EXPECT_EQ(2 * size, stats.probeBytes);
    EXPECT_EQ(3 * size + 36, stats.bytesSent);
  });
  // Other payload types get none.
  callback.sent.clear();
  send(opusFrame(6), 100);
  EXPECT_EQ(1u, callback.sent.size());
}

TEST_F(SendSessionTest, ProbeBurstsFollowTheScheduleAndForceSends) {
  ProbeRate probe;
  probe.init(1000000, 3000, ProbeRate::kBursts);
  EXPECT_FALSE(probe.isActive());
  struct Step {
    uint64_t elapsed;
    bool active;
  };
  const Step steps[] = {{0, false},    {900, false},  {901, true},   {1100, true},  {1101, false},
                        {2400, false}, {2401, true},  {2600, true},  {2601, false}, {3000, false},
                        {3901, false}, {4000, false}};
  const uint64_t start = clock.nowMs();
  for (const Step& s : steps) {
    clock.advanceMs(start + s.elapsed - clock.nowMs());
    probe.tick();
    EXPECT_EQ(s.active, probe.isActive()) << "elapsed " << s.elapsed;
  }

  // Continuous probing copies but never forces or flags.
  ProbeRate continuous;
  continuous.init(1000000, 3000, ProbeRate::kContinuous);
  continuous.tick();
  EXPECT_FALSE(continuous.isActive());
  EXPECT_EQ(1000000, continuous.rate);

  // In a burst the pacer's wait is overridden, and the packets carry the
  // probing flag.
  make(kPayloadUnknown);
  BitrateControl* pacer = BitrateControl::getInstance(BitrateControlSide_Vesk);
  pacer->updateBitrate(1300000);
  onQueue([&] {
    session->setBitrate(1300000, false);
    session->setEnableProbe(true, 1000, 3000, true, clock.nowMs());
  });
  advance(901);
  for (int i = 0; i < 3; ++i) send(wholeFrame(1000, 0), 126);
  ASSERT_EQ(3u, callback.sent.size());
  for (const SentPacket& s : callback.sent) EXPECT_FALSE(PktParser::hasExtension(s.packet));
  // The first was granted and counted: the pacer still holds its interval.
  EXPECT_GT(pacer->getWaitTime(1000), 0);
  // The probe timer ends probing at the duration.
  advance(2098);
  onQueue([&] { EXPECT_NE(0, session->getProbeRate().bitrate); });
  advance(1);
  onQueue([&] { EXPECT_EQ(0, session->getProbeRate().bitrate); });
}

TEST_F(SendSessionTest, ProbeCopiesFillTheRateWithACappedIdleCredit) {
  make(kPayloadAudio);
  onQueue([&] { session->setEnableProbe(true, 1000000, 60000, false, clock.nowMs()); });
  // Each packet is 12 + 12 + 30 = 54 bytes: (54 + 32) x 8 = 688 bits.
  send(opusFrame(1), 99);
  EXPECT_EQ(1u, callback.sent.size());  // the first packet after the start is measured only
  advance(10);
  callback.sent.clear();
  send(opusFrame(2), 99);
  // 10 ms at 1 Mbit/s earn 10000 bits; minus the packet's 688 that is 13 copies.
  ASSERT_EQ(14u, callback.sent.size());
  for (size_t i = 0; i < callback.sent.size(); ++i) {
    const SentPacket& s = callback.sent[i];
    EXPECT_EQ(i > 0, s.probe()) << i;
    EXPECT_FALSE(s.probing());  // continuous: no burst is active
    EXPECT_EQ(static_cast<uint16_t>(callback.sent[0].seq() + i), s.seq());
    EXPECT_EQ(s.bytes, Bytes(s.packet->getData(), s.packet->getData() + s.packet->getUsedSize()));
  }
  // A long silence earns no more than 100 ms: 100000 + 424 left - 688 bits.
  advance(50000);
  callback.sent.clear();
  send(opusFrame(3), 99);
  EXPECT_EQ(1u + (100000 + 10000 - 688 - 13 * 688 - 688) / 688, callback.sent.size());
}

TEST_F(SendSessionTest, ProbeStartsNowOrLaterAndAZeroDurationStops) {
  make(kPayloadAudio);
  KZPLAT::LogCapture log;
  onQueue([&] { session->setEnableProbe(true, 500000, 1000, false, clock.nowMs() + 500); });
  EXPECT_TRUE(log.contains("setEnableProbe wait time=500"));
  advance(499);
  onQueue([&] { EXPECT_EQ(0, session->getProbeRate().rate); });
  advance(1);
  onQueue([&] { EXPECT_EQ(500000, session->getProbeRate().rate); });
  EXPECT_TRUE(log.contains("PacketSendSession start probe 500000 1000 0"));

  // A start time in the past starts at once; a later disable stops at once.
  onQueue([&] {
    session->setEnableProbe(true, 700000, 1000, false, clock.nowMs() - 2000);
    EXPECT_EQ(700000, session->getProbeRate().rate);
    session->setEnableProbe(false, 700000, 1000, false, clock.nowMs() + 500);
    EXPECT_EQ(0, session->getProbeRate().rate);
  });
  // No timer could end a probe of duration 0: it is a stop.
  onQueue([&] {
    session->setEnableProbe(true, 700000, 0, false, clock.nowMs());
    EXPECT_EQ(0, session->getProbeRate().rate);
  });
  // A pending delayed start is replaced by the next request.
  onQueue([&] { session->setEnableProbe(true, 900000, 1000, false, clock.nowMs() + 300); });
  onQueue([&] { session->setEnableProbe(false, 0, 0, false, clock.nowMs()); });
  advance(400);
  onQueue([&] { EXPECT_EQ(0, session->getProbeRate().rate); });
}

TEST_F(SendSessionTest, AudioSessionCollectsFramesIntoPackets) {
  make(kPayloadAudio);
  onQueue([&] { session->setPacketDuration(40); });
  send(opusFrame(1), 99);
  EXPECT_TRUE(callback.sent.empty());
  send(opusFrame(2), 99);
  ASSERT_EQ(1u, callback.sent.size());
  EXPECT_EQ(1u, AudioPktParser::getRedundancyCount(callback.sent[0].packet));
}

TEST(SendSessionSteadyTest, SteadyStreamsTakeNothingFromTheHeap) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  KZPLAT::setSamplePoolEnabled(true);
  struct CountingCallback : PacketSendSessionCallback {
    void sendRtpPacket(const SamplePtr&, bool) override { ++sent; }
    size_t sent = 0;
  };
  Bytes unit = {0, 0, 0, 1, 0x65};
  unit.resize(5000, 0x31);
  SamplePtr video = KZME::createVideoSample(static_cast<uint32_t>(unit.size()));
  video->writeData(unit.data(), static_cast<uint32_t>(unit.size()));
  SamplePtr audio = opusFrame(1);
  audio->getParam<KZME::AudioSampleParam>()->secondaryLength = 5;
  audio->getParam<KZME::AudioSampleParam>()->secondaryOffset = 20;

  KZPLAT::WorkQueue queue("send_steady_test");  // not started: no timer is needed without pacing
  CountingCallback callback;
  auto videoSession = PacketSendSession::create(kPayloadSimpleVideo, 1, &queue);
  auto audioSession = PacketSendSession::create(kPayloadAudio, 2, &queue);
  videoSession->setCallback(&callback);
  audioSession->setCallback(&callback);
  audioSession->setDuplicateCount(2);
  audioSession->setRedundancyLevel(2);
  audioSession->setEnableProbe(true, 2000000, 60000, false, KZPLAT::currentTimeMs());
  auto round = [&] {
    for (int i = 0; i < 50; ++i) {
      videoSession->sendFrame(video, 109);
      audioSession->sendFrame(audio, 99);
    }
  };
  round();  // fills the pool and the reused lists
  const size_t before = callback.sent;
  EXPECT_EQ(0u, KZPLAT::test::allocationsOnThisThreadDuring(round));
  EXPECT_GE(callback.sent - before, 50u * 5 + 50u * 3);
  videoSession.reset();
  audioSession.reset();
  KZPLAT::setSamplePoolEnabled(false);
}

TEST(PacketSendStateTest, NumbersTheVideoSequences) {
  PacketSendState state(0x77);
  struct Step {
    uint8_t priority;
    bool retransmitted;
    uint16_t oriSeq, pr0OriSeq, hop;
  };
  // Counters start at 0; non-zero priorities repeat the last priority-0 value.
  const Step steps[] = {
      {0, false, 0, 0, 0}, {1, false, 1, 0, 0}, {0, false, 2, 1, 1}, {2, false, 3, 1, 1}, {0, true, 4, 2, 2},
  };
  for (const Step& s : steps) {
    auto packet = KZME::createTimestampSample(64);
    PktParser::initRtpHeader(packet, true, 3, 0);
    VideoPktParser::setPriority(packet, s.priority);
    VideoPktParser::setRetransmitted(packet, s.retransmitted);
    state.numberOnQueue(packet);
    state.numberOnSend(packet);
    state.stamp(packet);
    EXPECT_EQ(s.oriSeq, VideoPktParser::getOriSeq(packet));
    EXPECT_EQ(s.pr0OriSeq, VideoPktParser::getPr0OriSeq(packet));
    EXPECT_EQ(s.hop, VideoPktParser::getHop(packet));
    EXPECT_EQ(s.oriSeq, PktParser::getSequenceNumber(packet));
    EXPECT_EQ(0x77u, PktParser::getSsrc(packet));
  }
  // A retransmitted copy above priority 0 keeps the hop it had.
  auto packet = KZME::createTimestampSample(64);
  PktParser::initRtpHeader(packet, true, 3, 0);
  VideoPktParser::setPriority(packet, 1);
  VideoPktParser::setRetransmitted(packet, true);
  VideoPktParser::setHop(packet, 0x1234);
  state.numberOnSend(packet);
  EXPECT_EQ(0x1234, VideoPktParser::getHop(packet));
}

}  // namespace
