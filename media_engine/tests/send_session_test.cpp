// Send sessions on a real work queue driven by the manual clock: pacing
// with its timer, forced sends while a probe burst runs, duplicates of
// payload type 99, probe copies and their credit, the burst schedule and
// delayed probe starts; the video session's retransmission cache, frame
// discarding and key-frame re-pacing, and its probe builder.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <algorithm>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/src/WorkQueue.h"
#include "kzplat/tests/AllocationCounter.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/Network/BitrateControl.h"
#include "media_engine/src/Network/PacketSendSession.h"
#include "media_engine/src/Network/PacketUnpacker.h"
#include "media_engine/src/Network/VideoPktParser.h"
#include "media_engine/src/Network/VideoSendSession.h"
#include "media_engine/tests/RtpTestPackets.h"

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
  onQueue([&] {
    EXPECT_NE(nullptr, dynamic_cast<VideoSendSession*>(PacketSendSession::create(kPayloadVideo, 1, &queue).get()));
  });
  KZPLAT::LogCapture log;
  onQueue([&] {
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
  // The prober's schedule follows the clock: frozen, both rounds make the
  // same copies however slowly the machine runs them.
  KZPLAT::ManualClock clock;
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

// ---------------------------------------------------------------------------
// Video session

// A video packet with the three-word extension, `size` bytes in all.
SamplePtr videoPacket(uint8_t priority, bool first, bool marker, uint32_t size = 1000, bool idr = false,
                      uint32_t timestamp = 0) {
  SamplePtr packet = KZME::createTimestampSample(size + 64);
  PktParser::initRtpHeader(packet, true, 3, 0);
  packet->setUsedSize(size);
  PktParser::setPayloadType(packet, 106);
  PktParser::setMarker(packet, marker);
  PktParser::setTimestamp(packet, timestamp);
  VideoPktParser::setPriority(packet, priority);
  VideoPktParser::setFirst(packet, first);
  VideoPktParser::setIdr(packet, idr);
  return packet;
}

// One frame of `count` packets of `size` bytes.
SampleList videoFrame(uint8_t priority, size_t count, uint32_t size = 1000, bool idr = false,
                      uint32_t timestamp = 0) {
  SampleList frame;
  for (size_t i = 0; i < count; ++i) {
    frame.push_back(videoPacket(priority, i == 0, i + 1 == count, size, idr, timestamp));
  }
  return frame;
}

class VideoSendSessionTest : public SendSessionTest {
 protected:
  void makeVideo(uint8_t retransmitEnabled = 1) {
    make(kPayloadVideo, 0x5151);
    onQueue([&] {
      video = dynamic_cast<VideoSendSession*>(session.get());
      ASSERT_NE(nullptr, video);
      video->setRetransmitEnabled(retransmitEnabled);
    });
  }
  void queueFrame(const SampleList& frame) {
    onQueue([&] {
      video->enqueueList(frame);
      video->flush();
    });
  }
  void request(std::set<uint16_t> sequences) {
    onQueue([&] { video->rtpRetransmit(sequences); });
  }
  // Holds back everything after the first packet: the pacer allows 8 kbit/s.
  void holdTheQueue() {
    BitrateControl::resetForTest();
    BitrateControl::getInstance(BitrateControlSide_Vesk)->updateBitrate(8000);
    onQueue([&] { video->setBitrate(1000000, false); });
    queueFrame(videoFrame(0, 1));
    ASSERT_EQ(1u, callback.sent.size());
  }

  VideoSendSession* video = nullptr;
};

TEST(RetransmitCacheTest, KeepsTheLastNumbersAndAnswersEachOnce) {
  const auto packet = [] { return KZME::createTimestampSample(16); };
  constexpr uint16_t n = RetransmitCache::kCapacity;
  RetransmitCache cache;
  for (uint16_t i = 0; i <= n + 10; ++i) cache.insert(7, i, packet(), false);
  EXPECT_EQ(size_t{n}, cache.size());
  EXPECT_EQ(nullptr, cache.take(10));  // n + 1 back
  EXPECT_NE(nullptr, cache.take(11));
  EXPECT_EQ(nullptr, cache.take(11));  // answered once
  EXPECT_EQ(nullptr, cache.take(n + 11));  // not sent yet

  // A jump of 3 leaves two placeholders; an older number refilling its own
  // empty entry is taken again, a newer one is not overwritten.
  cache.insert(7, n + 13, packet(), false);
  EXPECT_EQ(size_t{n}, cache.size());
  EXPECT_EQ(nullptr, cache.take(n + 11));
  EXPECT_EQ(nullptr, cache.take(n + 12));
  const SamplePtr again = packet();
  cache.insert(7, n + 12, again, false);
  EXPECT_EQ(again, cache.take(n + 12));
  const SamplePtr kept = cache.take(n + 13);
  ASSERT_NE(nullptr, kept);
  cache.insert(7, n + 13, kept, false);
  cache.insert(7, n + 13, packet(), false);
  EXPECT_EQ(kept, cache.take(n + 13));

  // The sequence wraps; a long jump keeps only its newest placeholders.
  RetransmitCache wrap;
  wrap.insert(7, 65535, packet(), false);
  wrap.insert(7, 1, packet(), false);
  EXPECT_EQ(3u, wrap.size());
  EXPECT_NE(nullptr, wrap.take(65535));
  wrap.insert(7, 30001, packet(), false);
  EXPECT_EQ(size_t{n}, wrap.size());
  EXPECT_NE(nullptr, wrap.take(30001));

  // A reset (key frame), another SSRC and a number older than the window
  // each start over.
  for (int restart = 0; restart < 3; ++restart) {
    RetransmitCache c;
    for (uint16_t n = 100; n < 110; ++n) c.insert(7, n, packet(), false);
    if (restart == 0) c.insert(7, 110, packet(), true);
    if (restart == 1) c.insert(8, 110, packet(), false);
    if (restart == 2) c.insert(7, 50, packet(), false);
    EXPECT_EQ(1u, c.size()) << restart;
    EXPECT_EQ(nullptr, c.take(105)) << restart;
  }
}

TEST_F(VideoSendSessionTest, AnswersFromTheCacheWithACopyUnderANewNumber) {
  makeVideo();
  for (int i = 0; i < 5; ++i) queueFrame(videoFrame(0, 1));
  ASSERT_EQ(5u, callback.sent.size());
  const SentPacket original = callback.sent[3];
  request({3});
  ASSERT_EQ(6u, callback.sent.size());
  const SentPacket& answer = callback.sent[5];
  // The earlier send is left as it was handed on.
  EXPECT_NE(original.packet, answer.packet);
  EXPECT_EQ(original.bytes, rtptest::sampleBytes(original.packet));
  EXPECT_EQ(5, answer.seq());
  EXPECT_TRUE(answer.retag);
  EXPECT_TRUE(VideoPktParser::isRetransmitted(answer.packet));
  EXPECT_EQ(3, VideoPktParser::getOriSeq(answer.packet));
  EXPECT_EQ(3, VideoPktParser::getPr0OriSeq(answer.packet));
  onQueue([&] {
    const PacketSendStatistics stats = session->getStatistics();
    EXPECT_EQ(6u, stats.packetsSent);
    EXPECT_EQ(1u, stats.retransmittedPackets);
    EXPECT_EQ(1000u, stats.retransmittedBytes);
  });
  // Asked again: answered once already; its new number is answerable.
  request({3});
  EXPECT_EQ(6u, callback.sent.size());
  request({5});
  ASSERT_EQ(7u, callback.sent.size());
  EXPECT_EQ(6, callback.sent[6].seq());

  // A key frame's first packet empties the cache.
  queueFrame(videoFrame(0, 2, 1000, true));
  request({4, 6});
  EXPECT_EQ(9u, callback.sent.size());
  request({7});
  ASSERT_EQ(10u, callback.sent.size());
  EXPECT_EQ(9, callback.sent[9].seq());
}

// After an outage the receiver asks for all it missed: only what is still
// recent is sent again, not seconds of stale pictures at once.
TEST_F(VideoSendSessionTest, StalePicturesAreNotRetransmitted) {
  makeVideo();
  for (uint32_t i = 0; i < 40; ++i) queueFrame(videoFrame(0, 1, 1000, false, i * 100));
  ASSERT_EQ(40u, callback.sent.size());
  std::set<uint16_t> all;
  for (uint16_t n = 0; n < 40; ++n) all.insert(n);
  request(all);
  // Frames at 3300..3900 ms, the newest at 3900: 700 ms back at most.
  ASSERT_EQ(48u, callback.sent.size());
  for (size_t i = 40; i < 48; ++i) {
    EXPECT_GE(PktParser::getTimestamp(callback.sent[i].packet), 3200u);
    EXPECT_TRUE(VideoPktParser::isRetransmitted(callback.sent[i].packet));
  }
}

// A path whose requests come back late (a long round trip, a standing
// queue) still has its losses repaired: a picture is answered while it is
// no further behind the newest than the longest repaired hole (700 ms) plus
// the delay requests take, learnt from the youngest packet each earlier
// request named, and never past 2 s. Pictures every 100 ms, one packet
// each; times in ms.
TEST_F(VideoSendSessionTest, TheHorizonFollowsTheDelayRequestsTakeToComeBack) {
  struct Request {
    uint32_t sentUntil;  // the newest picture sent when the request comes
    std::vector<uint32_t> asked;
    std::vector<uint32_t> answered;
  };
  struct Case {
    const char* name;
    std::vector<Request> requests;
  };
  auto range = [](uint32_t from, uint32_t to) {
    std::vector<uint32_t> out;
    for (uint32_t t = from; t <= to; t += 100) out.push_back(t);
    return out;
  };
  const std::vector<Case> cases = {
      {"losses asked 900 ms after they left: the first teaches the path",
       {{2000, {1100}, {}}, {3000, {2100}, {2100}}}},
      {"a hole on a path learnt to take 900 ms",
       {{2000, {1100}, {}}, {4000, range(1500, 3100), range(2400, 3100)}}},
      {"a path of 1.9 s: what is 2 s behind or more is not sent",
       {{3000, {1100}, {}}, {4000, {1500, 1900, 2100}, {2100}}}},
      {"a path that lengthens is followed within two windows",
       {{2000, {1900}, {1900}}, {6500, {5400}, {}}, {10600, {9500}, {}}, {11000, {9900}, {9900}}}},
      {"a short path after a long one answers 800 ms back at most",
       {{2000, {1100}, {}}, {6000, {5900}, {5900}}, {10500, {10400}, {10400}}, {11000, {10100, 10200, 10900},
                                                                               {10200, 10900}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeVideo();
    std::map<uint32_t, uint16_t> numberAt;  // picture time -> its original number
    uint32_t next = 0;
    for (const Request& r : c.requests) {
      for (; next <= r.sentUntil; next += 100) {
        queueFrame(videoFrame(0, 1, 1000, false, next));
        numberAt[next] = callback.sent.back().seq();
      }
      std::set<uint16_t> asked;
      for (uint32_t t : r.asked) asked.insert(numberAt.at(t));
      const size_t before = callback.sent.size();
      request(asked);
      std::vector<uint32_t> answered;
      for (size_t i = before; i < callback.sent.size(); ++i) {
        EXPECT_TRUE(VideoPktParser::isRetransmitted(callback.sent[i].packet));
        answered.push_back(PktParser::getTimestamp(callback.sent[i].packet));
      }
      EXPECT_EQ(r.answered, answered) << "at " << r.sentUntil;
    }
    callback.sent.clear();
  }
}

// A new stream's first key frame, lost in a full link queue, is asked for
// a second or more after it left (the request crosses the queue too): its
// packets are answered for 2 s, since its receivers keep what they got of it
// that long and nothing of the stream can be shown without it. A later key
// frame and the pictures after the first are stale after 700 ms as before.
TEST_F(VideoSendSessionTest, TheFirstKeyFrameIsAnsweredLongerThanLaterPictures) {
  struct Case {
    const char* name;
    uint32_t newest;                 // ms after the first key frame
    bool secondKeyFrameAt1000;       // a later key frame was sent
    std::set<uint16_t> asked;
    std::vector<uint16_t> answered;  // original numbers
  };
  // Sent: the first key frame (numbers 0-2, at 0 ms), then one-packet
  // pictures every 100 ms (3 at 100 ms ... ).
  const std::vector<Case> cases = {
      {"first key frame 1.9 s back", 1900, false, {1, 2}, {1, 2}},
      {"first key frame 2.1 s back", 2100, false, {1}, {}},
      {"a picture after it 1.8 s back", 1900, false, {3}, {}},
      {"a later key frame 900 ms back", 1900, true, {12}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeVideo();
    queueFrame(videoFrame(0, 3, 1000, true, 0));
    uint16_t next = 3;
    for (uint32_t t = 100; t <= c.newest; t += 100) {
      const bool key = c.secondKeyFrameAt1000 && t == 1000;
      queueFrame(videoFrame(0, 1, 1000, key, t));
      ++next;
    }
    const size_t before = callback.sent.size();
    ASSERT_EQ(next, before);
    request(c.asked);
    std::vector<uint16_t> answered;
    for (size_t i = before; i < callback.sent.size(); ++i) {
      EXPECT_TRUE(VideoPktParser::isRetransmitted(callback.sent[i].packet));
      answered.push_back(VideoPktParser::getOriSeq(callback.sent[i].packet));
    }
    EXPECT_EQ(c.answered, answered);
    callback.sent.clear();
  }
}

// A key frame waiting behind the pacer when a probe burst starts leaves
// through the prober; its packets are answered when the receiver asks for
// them like any the pacer sent. (They were never kept: a key frame lost in
// a probe burst could not be repaired, and the receiver asked for another.)
TEST_F(VideoSendSessionTest, KeyFramePacketsSentInAProbeBurstAreRetransmitted) {
  makeVideo();
  holdTheQueue();
  onQueue([&] { video->startProbe(true, 2000000, 3000, true); });
  queueFrame(videoFrame(0, 15, 1000, true));
  // The first burst starts 900 ms on and takes from the queue while it
  // holds more than 60 ms.
  for (int step = 0; step < 60; ++step) advance(20);
  std::set<uint16_t> keyFrame;
  size_t whileProbing = 0;
  for (const SentPacket& p : callback.sent) {
    if (p.probe() || p.seq() == 0) continue;
    keyFrame.insert(p.seq());
    whileProbing += p.probing() ? 1 : 0;
  }
  ASSERT_GE(whileProbing, 5u);
  const size_t before = callback.sent.size();
  request(keyFrame);
  std::set<uint16_t> answered;
  for (size_t i = before; i < callback.sent.size(); ++i) {
    if (VideoPktParser::isRetransmitted(callback.sent[i].packet)) {
      answered.insert(VideoPktParser::getOriSeq(callback.sent[i].packet));
    }
  }
  EXPECT_EQ(keyFrame, answered);
}

// A key frame of 300 ms at a high rate (1080p at 8 Mbit/s is about 270
// packets) is answered from its first packet once its last has gone.
// (250 packets were kept: the first ones of such a key frame were gone
// before the receiver could ask.)
TEST_F(VideoSendSessionTest, TheCacheHoldsALargeKeyFrameWhole) {
  makeVideo();
  queueFrame(videoFrame(0, 3));
  queueFrame(videoFrame(0, 300, 1000, true));
  ASSERT_EQ(303u, callback.sent.size());
  request({3, 4, 302});
  ASSERT_EQ(306u, callback.sent.size());
  EXPECT_EQ(3, VideoPktParser::getOriSeq(callback.sent[303].packet));
  EXPECT_EQ(302, VideoPktParser::getOriSeq(callback.sent[305].packet));
}

TEST_F(VideoSendSessionTest, WithoutRetransmissionNothingIsCached) {
  makeVideo(0);
  queueFrame(videoFrame(0, 3));
  request({0, 1, 2});
  EXPECT_EQ(3u, callback.sent.size());
  // The processor's plain retransmit has no effect on video.
  onQueue([&] {
    video->setRetransmitEnabled(1);
    video->retransmit({0, 1, 2});
  });
  EXPECT_EQ(3u, callback.sent.size());
}

TEST_F(VideoSendSessionTest, LongQueuesDropEnhancementFramesDownToTheTarget) {
  struct Case {
    const char* name;
    // Frames queued behind the first: priority, packets, and whether the
    // last packet carries the marker.
    std::vector<std::tuple<uint8_t, size_t, bool>> frames;
    uint32_t discarded;
    int32_t queuedAfter;
    bool curLenLogged;
    bool eventRaised;
  };
  // Frames of 5 packets of 1000 bytes fill the queue to 496 ms at most at
  // 1 Mbit/s; the last frame (priority 0) takes it over the limit.
  const auto fill = [](std::vector<uint8_t> priorities, size_t lastPackets, bool enhancementComplete = true) {
    std::vector<std::tuple<uint8_t, size_t, bool>> frames;
    for (uint8_t priority : priorities) frames.emplace_back(priority, 5, priority == 0 || enhancementComplete);
    frames.emplace_back(0, lastPackets, true);
    return frames;
  };
  const Case cases[] = {
      // 75 000 bytes: 600 ms; priority-2 frames go until 300 ms.
      {"mixed", fill({2, 2, 2, 0, 2, 2, 2, 0, 2, 2, 2, 0}, 15), 8, 35000, false, false},
      {"base layer only", fill(std::vector<uint8_t>(12, 0), 15), 0, 75000, true, false},
      // Priority-2 data without a complete frame stops the discard quietly.
      {"incomplete enhancement", fill({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 15, false), 0, 75000, false, false},
      // 126 000 bytes: 1008 ms, above twice the limit; priority 1 goes too,
      // down to the base layer.
      {"event", fill(std::vector<uint8_t>(12, 1), 66), 12, 66000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    callback.sent.clear();
    makeVideo();
    holdTheQueue();
    KZPLAT::LogCapture log;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const auto& [priority, count, marker] = c.frames[i];
      SampleList frame = videoFrame(priority, count, 1000, false, static_cast<uint32_t>(100 * i));
      PktParser::setMarker(frame.back(), marker);
      queueFrame(frame);
    }
    onQueue([&] {
      EXPECT_EQ(c.discarded, video->getDiscardCount());
      EXPECT_EQ(c.queuedAfter, video->getQueuedBytes());
      // Only whole enhancement frames went: every base-layer packet stays.
      size_t baseLayer = 0;
      SampleList queued;
      video->queuedPackets(queued);
      for (const auto& p : queued) baseLayer += VideoPktParser::getPriority(p) == 0 ? 1 : 0;
      size_t expectedBase = 0;
      for (const auto& f : c.frames) expectedBase += std::get<0>(f) == 0 ? std::get<1>(f) : 0;
      EXPECT_EQ(expectedBase, baseLayer);
    });
    EXPECT_TRUE(log.contains("too much delay in rtp send"));
    EXPECT_EQ(c.curLenLogged, log.contains("VideoSendSession cur len="));
    EXPECT_EQ(c.eventRaised, log.contains("report event name=RTP_SENDER_QUEUE_LENGTH_TOO_LONG"));
    EXPECT_EQ(1u, callback.sent.size());
    onQueue([&] { session.reset(); });
  }
}

TEST_F(VideoSendSessionTest, TheLimitMovesTheTargetAndKeyFramesSkipTheCheck) {
  makeVideo();
  onQueue([&] {
    video->setMaxSendDelay(1000);
    EXPECT_EQ(1000u, video->getMaxSendDelay());
    EXPECT_EQ(600u, video->getDiscardTarget());
    video->setMaxSendDelay(500);
  });
  holdTheQueue();
  KZPLAT::LogCapture log;
  for (int i = 0; i < 12; ++i) queueFrame(videoFrame(2, 5));
  queueFrame(videoFrame(0, 15, 1000, true));
  onQueue([&] { EXPECT_EQ(0u, video->getDiscardCount()); });
  EXPECT_FALSE(log.contains("too much delay"));
  EXPECT_TRUE(log.contains("VideoSendSession recved IDR"));
}

TEST_F(VideoSendSessionTest, AKeyFrameAsksThePacerAgainAtOnce) {
  makeVideo();
  holdTheQueue();
  queueFrame(videoFrame(0, 2));
  EXPECT_EQ(1u, callback.sent.size());
  // The pacer has room now, but the old timer would only fire much later.
  BitrateControl::resetForTest();
  BitrateControl::getInstance(BitrateControlSide_Vesk)->updateBitrate(1000000000);
  queueFrame(videoFrame(0, 2));
  EXPECT_EQ(1u, callback.sent.size());
  queueFrame(videoFrame(0, 2, 1000, true));
  EXPECT_EQ(7u, callback.sent.size());
  // Every packet leaves with its expected send delay.
  for (const SentPacket& p : callback.sent) EXPECT_GE(VideoPktParser::getRedundantDuration(p.packet), 33u);
}

TEST_F(VideoSendSessionTest, ProbeBurstsAddMarkedCopiesAndEndWithStop) {
  makeVideo();
  onQueue([&] { video->startProbe(true, 2000000, 3000, true); });
  uint32_t timestamp = static_cast<uint32_t>(clock.nowMs());
  const auto frameEvery40Ms = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      queueFrame(videoFrame(0, 2, 500, false, timestamp));
      advance(20);
      advance(20);
      timestamp += 40;
    }
  };
  frameEvery40Ms(20);  // 800 ms: still waiting for the first burst
  size_t before = callback.sent.size();
  for (const SentPacket& p : callback.sent) EXPECT_FALSE(p.probe() || p.probing());
  frameEvery40Ms(6);  // into the burst
  size_t probes = 0;
  for (size_t i = before; i < callback.sent.size(); ++i) {
    probes += callback.sent[i].probe() ? 1 : 0;
    EXPECT_EQ(static_cast<uint16_t>(i), callback.sent[i].seq());
  }
  EXPECT_GT(probes, 0u);
  onQueue([&] {
    EXPECT_TRUE(video->getProber().isProbing());
    EXPECT_EQ(probes, video->getStatistics().probePackets);
    video->startProbe(false, 0, 0, false);
  });
  before = callback.sent.size();
  frameEvery40Ms(60);
  for (size_t i = before; i < callback.sent.size(); ++i) {
    EXPECT_FALSE(callback.sent[i].probe() || callback.sent[i].probing()) << i;
  }
}

TEST_F(VideoSendSessionTest, AFrameSendsItsAnalysisRecordAtOnce) {
  makeVideo();
  Bytes data = {0, 0, 0, 1, 0x61, 1, 2, 3, 4, 5};
  SamplePtr frame = KZME::createVideoSample(static_cast<uint32_t>(data.size()) + 1);
  frame->writeData(data.data(), static_cast<uint32_t>(data.size()));
  auto* param = frame->getParam<KZME::VideoSampleParam>();
  param->type = 109;
  auto record = std::make_shared<KZME::AIParam>();
  record->type = 1;
  param->aiParam = record;
  send(frame, 106);
  ASSERT_EQ(2u, callback.sent.size());
  EXPECT_EQ(35, PktParser::getPayloadType(callback.sent[1].packet));
  EXPECT_EQ(1, callback.sent[1].seq());
  onQueue([&] { EXPECT_EQ(2u, session->getStatistics().packetsSent); });
}

// ---------------------------------------------------------------------------
// Probe builder, against a recording sender

class RecordingProberSender : public IProberSender {
 public:
  struct Call {
    SamplePtr packet;
    bool fromQueue;
    bool flag;
  };
  uint32_t queueDelay() override { return delay; }
  SampleList& queuedPackets(SampleList& out) override {
    out.insert(out.end(), queued.begin(), queued.end());
    return out;
  }
  void sendProbePacket(const SamplePtr& packet, bool fromQueue, bool flag) override {
    calls.push_back({packet, fromQueue, flag});
  }
  uint32_t delay = 0;
  SampleList queued;
  std::vector<Call> calls;
};

class ProbeBuilderTest : public SendSessionTest {
 protected:
  void SetUp() override {
    SendSessionTest::SetUp();
    onQueue([&] { prober = std::make_unique<ProbeBuilder>(&queue, &sender); });
  }
  void TearDown() override {
    onQueue([&] { prober.reset(); });
    SendSessionTest::TearDown();
  }
  void sent(const SamplePtr& packet, bool counted = true) {
    onQueue([&] { prober->onPacketSent(packet, counted); });
  }
  // Where the prober stands after moving the clock to `at` ms from start.
  void advanceTo(uint64_t at) {
    while (clock.nowMs() - startMs < at) advance(std::min<uint64_t>(10, at - (clock.nowMs() - startMs)));
  }

  uint64_t startMs = 0;
  RecordingProberSender sender;
  std::unique_ptr<ProbeBuilder> prober;
};

TEST_F(ProbeBuilderTest, BurstScheduleRunsItsCyclesAndStops) {
  struct Case {
    int32_t duration;
    std::vector<std::pair<uint64_t, bool>> probing;  // ms after start, expected
    int32_t cycles;
  };
  const Case cases[] = {
      // Bursts at 900 and 2420 ms; the second cycle equals 3000 / 1500.
      {3000, {{890, false}, {930, true}, {1070, true}, {1130, false}, {2410, false}, {2450, true}, {2650, false}}, 2},
      // 1000 / 1500 is 0, yet one burst runs.
      {1000, {{930, true}, {1130, false}, {2450, false}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    startMs = clock.nowMs();
    onQueue([&] { prober->start(1000000, c.duration, 1); });
    for (const auto& [at, probing] : c.probing) {
      advanceTo(at);
      // A lambda may not capture a structured binding in C++17.
      onQueue([&, expected = probing, atMs = at] { EXPECT_EQ(expected, prober->isProbing()) << atMs; });
    }
    onQueue([&] {
      EXPECT_EQ(0, prober->getCycles());  // cleared by the stop
      EXPECT_TRUE(prober->isStopped());
      EXPECT_FALSE(prober->hasTimer());
    });
  }
}

TEST_F(ProbeBuilderTest, ContinuousProbingEndsAfterItsDurationAndZeroMeansStop) {
  startMs = clock.nowMs();
  onQueue([&] { prober->start(1000000, 5000, 0); });
  onQueue([&] {
    EXPECT_TRUE(prober->isActive());
    EXPECT_FALSE(prober->isProbing());  // only bursts mark the packets
  });
  advanceTo(4990);
  onQueue([&] { EXPECT_TRUE(prober->isActive()); });
  advanceTo(5000);
  onQueue([&] {
    EXPECT_FALSE(prober->isActive());
    EXPECT_TRUE(prober->isStopped());
    // Without a duration it could never be stopped by its timer.
    prober->start(1000000, 0, 0);
    EXPECT_FALSE(prober->isActive());
    EXPECT_FALSE(prober->hasTimer());
  });
}

TEST_F(ProbeBuilderTest, StopInsideABurstEndsIt) {
  startMs = clock.nowMs();
  onQueue([&] { prober->start(1000000, 3000, 1); });
  advanceTo(960);
  onQueue([&] {
    EXPECT_TRUE(prober->isProbing());
    prober->stop();
  });
  advanceTo(3000);
  onQueue([&] {
    EXPECT_FALSE(prober->isProbing());
    EXPECT_FALSE(prober->hasTimer());
  });
}

TEST_F(ProbeBuilderTest, TopUpsCopyWhatTheHistoryRateAllows) {
  // Eleven 8000-bit packets over 100 ms: 880 000 bit/s, alternately of
  // priority 0 and 2; a frame end 200 ms after the first tops up.
  struct Case {
    int32_t bitrate;  // the history is 90, 70 and 50 % of it
    bool copies;
    bool enhancementCopied;
  };
  const Case cases[] = {{977778, false, false}, {1257143, true, false}, {1760000, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bitrate);
    sender.calls.clear();
    onQueue([&] {
      prober = std::make_unique<ProbeBuilder>(&queue, &sender);
      prober->start(c.bitrate, 5000, 0);
    });
    const uint32_t t0 = static_cast<uint32_t>(clock.nowMs());
    for (uint32_t i = 0; i <= 10; ++i) sent(videoPacket(i % 2 ? 2 : 0, true, false, 968, false, t0 + 10 * i));
    advance(200);
    sent(videoPacket(0, true, true, 968, false, t0 + 100));
    EXPECT_EQ(c.copies, !sender.calls.empty());
    bool enhancement = false;
    for (const auto& call : sender.calls) {
      EXPECT_FALSE(call.fromQueue);
      EXPECT_TRUE(PktParser::isProbe(call.packet));
      enhancement |= VideoPktParser::getPriority(call.packet) != 0;
    }
    EXPECT_EQ(c.enhancementCopied, enhancement);
    if (c.copies) {
      // 200 ms of the target less the 96 000 bits of media: whole copies.
      const int64_t deficit = 200 * (c.bitrate / 1000) - 96000;
      EXPECT_EQ((deficit + 7999) / 8000, static_cast<int64_t>(sender.calls.size()));
    }
  }
}

TEST_F(ProbeBuilderTest, ALongQueueIsSentEarlyInsteadOfCopies) {
  onQueue([&] { prober->start(1760000, 5000, 0); });
  const uint32_t t0 = static_cast<uint32_t>(clock.nowMs());
  sent(videoPacket(0, true, false, 968, false, t0));
  sender.delay = 61;
  sender.queued = videoFrame(0, 3, 968);
  advance(200);
  sent(videoPacket(0, true, true, 968, false, t0));
  ASSERT_GE(sender.calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(sender.calls[i].fromQueue);
    EXPECT_EQ(sender.queued[i], sender.calls[i].packet);
  }
  for (size_t i = 3; i < sender.calls.size(); ++i) EXPECT_FALSE(sender.calls[i].fromQueue);
}

TEST_F(ProbeBuilderTest, AFrameEndAfterMoreThanASecondStopsProbing) {
  onQueue([&] { prober->start(1000000, 5000, 0); });
  const uint32_t t0 = static_cast<uint32_t>(clock.nowMs());
  sent(videoPacket(0, true, false, 968, false, t0));
  advance(1200);
  KZPLAT::LogCapture log;
  sent(videoPacket(0, true, true, 968, false, t0));
  EXPECT_TRUE(log.contains("too long redundant duraion=1200"));
  EXPECT_TRUE(sender.calls.empty());
  onQueue([&] {
    EXPECT_FALSE(prober->isActive());
    EXPECT_FALSE(prober->hasTimer());
  });
}

}  // namespace
